# Sourced by the fetch scripts: npm_pack_checked PACKAGE@VERSION SHA256 DIR brings the package's
# tarball from the npm registry into DIR (kept there as a cache), checks its SHA-256 and prints its
# path; a tarball that does not match is removed and the script stops.
npm_pack_checked() {
  local pkg=$1 sum=$2 dir=$3 file
  # npm pack names a tarball <name>-<version>.tgz, a scoped one <scope>-<name>-<version>.tgz
  file="$dir/$(echo "$pkg" | sed 's|^@||; s|/|-|; s|@\([^@]*\)$|-\1|').tgz"
  if [ ! -f "$file" ] || ! echo "$sum  $file" | sha256sum -c --status; then
    rm -f "$file"
    (cd "$dir" && npm pack "$pkg" --silent >/dev/null)
  fi
  if ! echo "$sum  $file" | sha256sum -c --status; then
    echo "checksum mismatch for $pkg ($file)" >&2
    rm -f "$file"
    exit 1
  fi
  echo "$file"
}

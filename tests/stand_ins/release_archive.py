"""A gzip'd tar archive as the release host serves them, built in memory."""
import io
import tarfile


def tar_gz(members):
    """The archive bytes of (name, data, mode) members."""
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:gz") as archive:
        for name, data, mode in members:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mode = mode
            archive.addfile(info, io.BytesIO(data))
    return buffer.getvalue()

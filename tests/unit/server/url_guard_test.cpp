// The image-URL guard: which URLs may be fetched, and which addresses may be
// connected to.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "common/errors.hpp"
#include "server/routes/image_url_fetch.hpp"

namespace routes = tolvane::server::routes;

namespace {

// Only InternalUrlError counts as a refusal. An unrelated exception passes through and fails the
// calling test, so a parsing error is not mistaken for a blocked address.
bool refused(const std::string &url) {
  try {
    routes::reject_internal_url(url);
    return false;
  } catch (const routes::InternalUrlError &) {
    return true;
  }
}

// A colon in the text selects IPv6. The storage type is large enough for either family, and the
// family field tells is_internal_address which layout to read.
bool internal(const std::string &text) {
  sockaddr_storage storage{};
  if (text.find(':') != std::string::npos) {
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&storage);
    v6->sin6_family = AF_INET6;
    // A mistyped address in a table fails here, before a zeroed address could be classified in its
    // place.
    EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr), 1) << text;
  } else {
    auto *v4 = reinterpret_cast<sockaddr_in *>(&storage);
    v4->sin_family = AF_INET;
    EXPECT_EQ(inet_pton(AF_INET, text.c_str(), &v4->sin_addr), 1) << text;
  }
  return routes::is_internal_address(
      reinterpret_cast<const sockaddr *>(&storage));
}

} // namespace

TEST(UrlGuard, RefusedBeforeAnyConnection) {
  for (const char *url : {"http://127.0.0.1/a.jpg",
                          "http://10.1.2.3/",
                          "http://[::1]/",
                          "http://[fe80::1]/",
                          "http://[fe80::1%25eth0]/",
                          "http://169.254.169.254/latest",
                          "http://LOCALHOST:8080/",
                          "http://localhost.example/",
                          "http://user:pw@192.168.1.5:81/x",
                          "http://0.0.0.0/",
                          "http://127.1/",
                          "http://2130706433/",
                          "http://0x7f.1/",
                          "http://010.0.0.1/",
                          "http://100.64.0.1/",
                          "http://224.0.0.1/",
                          "http://[::ffff:127.0.0.1]/",
                          "http://255.255.255.255/",
                          "http://metadata.google.internal/",
                          "file:///etc/passwd",
                          "ftp://example.com/a.jpg",
                          "gopher://example.com/"}) {
    EXPECT_TRUE(refused(url)) << url;
  }
}

// mylocalhost.example passes while localhost.example is refused above, so the name check must not
// be a plain substring search.
TEST(UrlGuard, PublicAddressesPass) {
  for (const char *url :
       {"http://example.com/car.jpg", "https://93.184.216.34/x",
        "http://mylocalhost.example/", "https://[2606:2800:220:1::1]/a"}) {
    EXPECT_FALSE(refused(url)) << url;
  }
  EXPECT_THROW(routes::reject_internal_url("no scheme at all"),
               tolvane::ValueError);
}

TEST(UrlGuard, ConnectTimeAddressClasses) {
  for (const char *address : {"127.0.0.1",
                              "10.0.0.1",
                              "172.31.255.255",
                              "192.168.0.1",
                              "169.254.1.1",
                              "100.64.0.1",
                              "100.127.255.254",
                              "0.0.0.0",
                              "224.0.0.251",
                              "255.255.255.255",
                              "198.18.0.1",
                              "::1",
                              "::",
                              "::ffff:10.0.0.1",
                              "fc00::1",
                              "fe80::1",
                              "ff02::1",
                              "2001:db8::1",
                              "2002:7f00:1::1",
                              "64:ff9b::a00:1"}) {
    EXPECT_TRUE(internal(address)) << address;
  }
  for (const char *address : {"93.184.216.34", "8.8.8.8", "100.128.0.1",
                              "2606:2800:220:1::1", "2002:5db8:d822::1"}) {
    EXPECT_FALSE(internal(address)) << address;
  }
}

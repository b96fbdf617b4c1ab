#include "service/hub/routes/browser_guard.h"

#include <gtest/gtest.h>

#include <string_view>

namespace zerlo {
namespace {

TEST(BrowserGuard, Hosts) {
    for (std::string_view host : {"127.0.0.1", "localhost", "127.0.0.1:47890", "localhost:47890", "LocalHost",
                                  "LOCALHOST:47890", " localhost "}) {
        EXPECT_TRUE(is_loopback_host(host)) << host;
    }
    for (std::string_view host :
         {"", "evil.com", "127.0.0.1:80", "localhost:", "localhost:047890", "127.0.0.2", "localhost.",
          "127.0.0.1.nip.io", "[::1]:47890", "::1", "localhost:47890x", "evil.com:47890", "127.0.0.1:47890:1"}) {
        EXPECT_FALSE(is_loopback_host(host)) << host;
    }
}

TEST(BrowserGuard, Origins) {
    for (std::string_view origin : {"http://127.0.0.1", "http://localhost", "http://127.0.0.1:47890",
                                    "http://localhost:47890", "HTTP://LOCALHOST:47890"}) {
        EXPECT_TRUE(is_loopback_origin(origin)) << origin;
    }
    for (std::string_view origin :
         {"null", "", "https://localhost", "http://evil.com", "http://localhost:8080", "http://localhost.evil.com",
          "file://", "localhost", "http://[::1]:47890", "http://127.0.0.1:47890/"}) {
        EXPECT_FALSE(is_loopback_origin(origin)) << origin;
    }
}

TEST(BrowserGuard, FetchSite) {
    EXPECT_TRUE(is_refused_fetch_site("cross-site"));
    EXPECT_TRUE(is_refused_fetch_site("same-site"));
    EXPECT_TRUE(is_refused_fetch_site("Cross-Site"));
    EXPECT_FALSE(is_refused_fetch_site("same-origin"));
    EXPECT_FALSE(is_refused_fetch_site("none"));
}

TEST(BrowserGuard, OneBadValueRefusesTheRequest) {
    struct Case {
        std::string_view name;
        std::string_view value;
        bool refused;
    };
    for (const Case& c : {Case{"Host", "127.0.0.1:47890", false}, Case{"host", "evil.com", true},
                          Case{":authority", "localhost:47890", false}, Case{":authority", "evil.com:47890", true},
                          Case{"ORIGIN", "null", true}, Case{"Origin", "http://localhost", false},
                          Case{"Sec-Fetch-Site", "cross-site", true}, Case{"sec-fetch-site", "none", false},
                          Case{"Referer", "http://evil.com/", false}, Case{"X-Forwarded-Host", "evil.com", false}}) {
        BrowserGuard guard;
        guard.field(c.name, c.value);
        EXPECT_EQ(guard.refused, c.refused) << c.name << ": " << c.value;
    }
    BrowserGuard guard;
    guard.field("Host", "localhost");
    guard.field("Host", "evil.com");
    guard.field("Host", "localhost");
    EXPECT_TRUE(guard.refused);
}

}  // namespace
}  // namespace zerlo

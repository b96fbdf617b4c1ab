/*
 * Checks how header fields decide whether a request is refused as coming from a foreign web page.
 * Three tests try single values on the predicates for the host, the origin and the fetch site. The
 * last one passes whole requests, field by field, through a BrowserGuard and then reads its
 * verdict. The guard keeps state between fields, so repeated fields and a bad value among good
 * ones count as well.
 */
#include "service/hub/routes/browser_guard.h"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>
#include <vector>

namespace zerlo {
namespace {

TEST(BrowserGuard, Hosts) {
    // The port may be missing or be 47890. Letter case and surrounding spaces do not matter.
    for (std::string_view host : {"127.0.0.1", "localhost", "127.0.0.1:47890", "localhost:47890", "LocalHost",
                                  "LOCALHOST:47890", " localhost "}) {
        EXPECT_TRUE(is_loopback_host(host)) << host;
    }
    // The port has to match as written: 047890 has the same numeric value and is still refused.
    // 127.0.0.1.nip.io and localhost:47890x begin with an accepted host, so comparing only the
    // beginning would let them through. An empty value is refused here, while a request with no
    // Host field at all passes in the last test.
    for (std::string_view host :
         {"", "evil.com", "127.0.0.1:80", "localhost:", "localhost:047890", "127.0.0.2", "localhost.",
          "127.0.0.1.nip.io", "[::1]:47890", "::1", "localhost:47890x", "evil.com:47890", "127.0.0.1:47890:1"}) {
        EXPECT_FALSE(is_loopback_host(host)) << host;
    }
}

TEST(BrowserGuard, OnlyTheServicesOwnOriginPasses) {
    // Scheme and host name are case-insensitive in an origin; the port must be there.
    for (std::string_view origin :
         {"http://127.0.0.1:47890", "http://localhost:47890", "HTTP://LOCALHOST:47890", " http://127.0.0.1:47890 "}) {
        EXPECT_TRUE(is_own_origin(origin)) << origin;
    }
    for (std::string_view origin :
         {// without a port: port 80, another origin
          "http://127.0.0.1", "http://localhost", "http://127.0.0.1:", "http://localhost:80", "http://127.0.0.1:80",
          // another port, scheme or host
          "http://localhost:8080", "http://127.0.0.1:047890", "http://127.0.0.1:478900", "http://127.0.0.1:4789",
          "https://localhost:47890", "https://127.0.0.1:47890", "ws://127.0.0.1:47890", "http://127.0.0.2:47890",
          "http://evil.com", "http://evil.com:47890", "http://localhost.evil.com:47890", "http://[::1]:47890",
          "http://0.0.0.0:47890", "http://127.1:47890",
          // not an origin's serialisation
          "null", "", "file://", "localhost:47890", "http://127.0.0.1:47890/", "http://user@127.0.0.1:47890",
          "http://127.0.0.1:47890:47890", "http://127.0.0.1:47890, http://evil.com",
          "http://127.0.0.1:47890 http://evil.com", "http:/127.0.0.1:47890", "http://127.0.0.1:+47890"}) {
        EXPECT_FALSE(is_own_origin(origin)) << origin;
    }
}

// The value counts as a whole, after trimming and without regard to case. It is not searched as a
// list, so "none, cross-site" fails although it contains an accepted word, and "nonesense" fails
// although it begins with one.
TEST(BrowserGuard, FetchSitePassesOnlyAsOneSameOriginOrNone) {
    for (std::string_view value : {"same-origin", "none", "Same-Origin", " none "}) {
        EXPECT_TRUE(is_allowed_fetch_site(value)) << value;
    }
    for (std::string_view value :
         {"cross-site", "same-site", "Cross-Site", "", "cross-site, none", "none, cross-site", "same-origin, none",
          "same-origin,same-origin", "none;q=1", "same-origin x", "nonesense", "same", "*"}) {
        EXPECT_FALSE(is_allowed_fetch_site(value)) << value;
    }
}

// Whole requests as clients send them: what real clients send today passes, a browser's request
// from any other origin is refused.
TEST(BrowserGuard, RequestsOfRealClientsPassOthersAreRefused) {
    using Fields = std::vector<std::pair<std::string_view, std::string_view>>;
    // The fields are a vector of pairs, not a map, because their order and their repeats are part
    // of what is tested.
    struct Case {
        const char* who;
        Fields fields;
        bool refused;
    };
    // A missing field is no reason to refuse: the empty list passes. Repeats are stricter than
    // single values: "none" and "same-origin" each pass alone, yet a request with both is refused,
    // and so is one that gives the service's own origin twice. The bad Host stands between two
    // good ones, so neither the first nor the last value may decide alone. Referer and
    // X-Forwarded-Host do not count, even when they name another site.
    const Case cases[] = {
        {"curl", {{"Host", "127.0.0.1:47890"}}, false},
        {"curl by name", {{"Host", "localhost:47890"}}, false},
        {"HTTP/2 client", {{":authority", "127.0.0.1:47890"}}, false},
        {"HTTP/1.0 client without Host", {}, false},
        {"library without port in Host", {{"Host", "127.0.0.1"}}, false},
        {"page of the service itself, POST",
         {{"Host", "127.0.0.1:47890"}, {"Origin", "http://127.0.0.1:47890"}, {"Sec-Fetch-Site", "same-origin"}},
         false},
        {"page of the service by name",
         {{"Host", "localhost:47890"}, {"Origin", "http://localhost:47890"}, {"Sec-Fetch-Site", "same-origin"}},
         false},
        {"address typed into the browser", {{"Host", "127.0.0.1:47890"}, {"Sec-Fetch-Site", "none"}}, false},
        {"unrelated fields", {{"Referer", "http://evil.com/"}, {"X-Forwarded-Host", "evil.com"}}, false},

        {"page on port 80 of loopback", {{"Host", "127.0.0.1:47890"}, {"Origin", "http://127.0.0.1"}}, true},
        {"page on port 80 of localhost", {{"Host", "localhost:47890"}, {"Origin", "http://localhost"}}, true},
        {"other site",
         {{"Host", "127.0.0.1:47890"}, {"Origin", "http://evil.com"}, {"Sec-Fetch-Site", "cross-site"}},
         true},
        {"other loopback port", {{"Host", "127.0.0.1:47890"}, {"Origin", "http://localhost:8080"}}, true},
        {"sandboxed page", {{"Origin", "null"}}, true},
        {"same site, other origin", {{"Sec-Fetch-Site", "same-site"}}, true},
        {"list with none", {{"Sec-Fetch-Site", "cross-site, none"}}, true},
        {"Sec-Fetch-Site twice", {{"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Site", "same-origin"}}, true},
        {"Origin twice", {{"Origin", "http://127.0.0.1:47890"}, {"origin", "http://127.0.0.1:47890"}}, true},
        {"rebound host name", {{"Host", "evil.com:47890"}}, true},
        {"foreign authority", {{":authority", "evil.com:47890"}}, true},
        {"one bad Host among good ones", {{"Host", "localhost"}, {"Host", "evil.com"}, {"Host", "localhost"}}, true},
        {"names in any case", {{"ORIGIN", "null"}}, true},
        {"names in any case", {{"SEC-FETCH-SITE", "cross-site"}}, true},
    };
    for (const Case& c : cases) {
        // A guard remembers the fields it has seen, so each request needs a new one; a shared
        // guard would carry a refusal over into the next case.
        BrowserGuard guard;
        for (const auto& [name, value] : c.fields) guard.field(name, value);
        EXPECT_EQ(guard.refused, c.refused) << c.who;
    }
}

}  // namespace
}  // namespace zerlo

#include "kit/base/Url.h"

#include <gtest/gtest.h>

namespace zelto {
namespace {

TEST(Url, AcceptsAddressText) {
    for (const char* text :
         {"https://tailscale.com/download", "http://127.0.0.1:8080/path?q=1&r=%20#frag",
          "http://[fd7a::1]:47901/", "mailto:someone@example.com", "relative/path", "x"}) {
        const auto url = Url::parse(text);
        ASSERT_TRUE(url.has_value()) << text;
        EXPECT_EQ(url->string(), text);
    }
}

TEST(Url, RefusesWhatIsNoAddress) {
    for (const char* text : {"", "has space", "http://x/\n", "http://x/%2", "http://x/%zz", "a#b#c",
                             "http://x/\"", "caf\u00e9.test", "http://x/<y>"})
        EXPECT_FALSE(Url::parse(text).has_value()) << text;
}

TEST(Url, EqualByText) {
    EXPECT_EQ(*Url::parse("http://a/"), *Url::parse("http://a/"));
    EXPECT_NE(*Url::parse("http://a/"), *Url::parse("http://A/"));
}

} // namespace
} // namespace zelto

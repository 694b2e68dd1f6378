// Secret texts: the source is wiped when taken over, and the text lives on until the last owner
// lets go.
#include "host/base/SecretText.h"

#include <gtest/gtest.h>

namespace zelto {
namespace {

TEST(SecretTextTest, TakingWipesTheSourceAndSharesTheText) {
    for (std::string source : {std::string("short pw"), std::string(200, 'x')}) {
        const std::string expected = source;
        const char* storage = source.data();
        const std::size_t length = source.size();
        auto secret = SecretText::take(source);
        EXPECT_TRUE(source.empty());
        // The source's own storage (inline or on the heap) no longer holds the secret.
        EXPECT_EQ(std::string(storage, length).find_first_not_of('\0'), std::string::npos);
        auto copy = secret;
        secret.reset();
        EXPECT_EQ(copy->text(), expected);
    }
}

TEST(SecretTextTest, WipeEmptiesTheText) {
    std::string text = "hunter2";
    wipeText(text);
    EXPECT_TRUE(text.empty());
}

} // namespace
} // namespace zelto

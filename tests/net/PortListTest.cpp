// The port lists of the flow collector and the syslog session: split,
// trimmed, and each item read as the port its leading number names.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agentlib/net/PortList.h"

namespace {

struct PortListCase {
    const char* name;
    std::string text;
    std::vector<std::string> items;
    std::vector<int> ports;  // of the items that name one
};

const PortListCase kPortListCases[] = {
    {"default", "514", {"514"}, {514}},
    {"blanks_trimmed", " 514 , 5514", {"514", "5514"}, {514, 5514}},
    {"comma_and_blank", "2055, 6343", {"2055", "6343"}, {2055, 6343}},
    {"empty_list", "", {}, {}},
    {"trailing_comma", "514,", {"514", ""}, {514}},
    {"two_commas", "2055,,6343", {"2055", "", "6343"}, {2055, 6343}},
    {"words", "abc,514", {"abc", "514"}, {514}},
    {"leading_zero_and_sign", "0514,+515", {"0514", "+515"}, {514, 515}},
    {"digits_then_text", "514x", {"514x"}, {514}},
    {"out_of_range", "0,-5,65536,99999999999999,65535", {"0", "-5", "65536", "99999999999999", "65535"}, {65535}},
    {"sign_without_digits", "+,-", {"+", "-"}, {}},
    {"tftp_mapping", "10069", {"10069"}, {10069}},
};

class PortListTest : public ::testing::TestWithParam<PortListCase> {};

TEST_P(PortListTest, SplitsTrimsAndSkipsItemsWithoutAPort) {
    const PortListCase& c = GetParam();
    const auto items = splitPortList(c.text);
    EXPECT_EQ(items, c.items);
    std::vector<int> ports;
    for (const auto& item : items) {
        if (auto port = portOfItem(item)) ports.push_back(*port);
    }
    EXPECT_EQ(ports, c.ports);
}

INSTANTIATE_TEST_SUITE_P(Lists, PortListTest, ::testing::ValuesIn(kPortListCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

#include <gtest/gtest.h>

#include "CaseName.h"

#include "agentlib/core/Storage.h"
#include "agentlib/core/StorageException.h"
#include "agentlib/core/StorageStream.h"
#include "agentlib/core/StorageVolatile.h"

namespace {

struct IntCase {
    const char* value;
    int32_t expected;
    const char* error;  // nullptr when the value parses
};

class IntParsing : public ::testing::TestWithParam<IntCase> {};

void expectParse(Storage& storage, const IntCase& c) {
    storage.set("k", c.value);
    if (!c.error) {
        EXPECT_EQ(storage.getInt("k"), c.expected) << '"' << c.value << '"';
        return;
    }
    try {
        const int32_t got = storage.getInt("k");
        ADD_FAILURE() << '"' << c.value << "\" read as " << got;
    } catch (const StorageException& e) {
        EXPECT_EQ(std::string(e.what()), std::string("StorageException: ") + c.error);
    }
}

TEST_P(IntParsing, StreamStorage) {
    StorageStream storage;
    expectParse(storage, GetParam());
}

TEST_P(IntParsing, VolatileStorage) {
    StorageVolatile storage;
    expectParse(storage, GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IntParsing,
    ::testing::Values(IntCase{"0", 0, nullptr}, IntCase{"23000", 23000, nullptr},
                      IntCase{"-1", -1, nullptr}, IntCase{"+7", 7, nullptr},
                      IntCase{"010", 8, nullptr}, IntCase{"0x10", 16, nullptr},
                      IntCase{"0X1f", 31, nullptr}, IntCase{" 42", 42, nullptr},
                      IntCase{"\t-0x10", -16, nullptr},
                      IntCase{"2147483647", 2147483647, nullptr},
                      IntCase{"-2147483648", INT32_MIN, nullptr},
                      IntCase{"0x7fffffff", 2147483647, nullptr},
                      IntCase{"", 0, "Not an int value: "},
                      IntCase{"abc", 0, "Not an int value: abc"},
                      IntCase{"-", 0, "Not an int value: -"},
                      IntCase{"12abc", 0, "Non-numeric text after int 12abc"},
                      IntCase{"42 ", 0, "Non-numeric text after int 42 "},
                      IntCase{"08", 0, "Non-numeric text after int 08"},
                      IntCase{"1.5", 0, "Non-numeric text after int 1.5"},
                      IntCase{"2147483648", 0, "Not an int value: 2147483648"},
                      IntCase{"-2147483649", 0, "Not an int value: -2147483649"},
                      IntCase{"4294967296", 0, "Not an int value: 4294967296"},
                      IntCase{"0x100000000", 0, "Not an int value: 0x100000000"},
                      IntCase{"99999999999999999999", 0, "Not an int value: 99999999999999999999"}),
    [](const ::testing::TestParamInfo<IntCase>& info) { return caseName(info.param.value); });

TEST(IntParsingEdge, EmbeddedNulIsTrailingText) {
    const std::string value("12\0" "3", 4);
    try {
        Storage::parseInt(value);
        FAIL() << "no exception";
    } catch (const StorageException& e) {
        // what() ends at the NUL; the point is which error it is.
        EXPECT_EQ(std::string(e.what()).rfind("StorageException: Non-numeric text after int 12", 0), 0u);
    }
}

}  // namespace

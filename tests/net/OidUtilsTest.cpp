#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include "agentlib/net/OidUtils.h"

namespace {

SnmpVarBind oidOf(std::initializer_list<int64_t> components) {
    SnmpVarBind binding;
    for (int64_t c : components) binding.add_path(c);
    return binding;
}

std::string printed(const SnmpVarBind& binding, VarBindStyle style = VarBindStyle::Typed) {
    std::ostringstream out;
    printVarBind(out, binding, style);
    return out.str();
}

}  // namespace

TEST(OidUtils, OrderAndEquality) {
    struct Case {
        SnmpVarBind a, b;
        bool less, equal;
    };
    const Case cases[] = {
        {oidOf({1, 3}), oidOf({1, 3, 6}), true, false},
        {oidOf({1, 3, 6}), oidOf({1, 3}), false, false},
        {oidOf({1, 3, 6}), oidOf({1, 3, 6}), false, true},
        {oidOf({}), oidOf({}), false, true},
        {oidOf({1, 3}), oidOf({1, 3, 0}), true, false},
        {oidOf({-1}), oidOf({0}), true, false},
        {oidOf({1, 4}), oidOf({1, 3, 9}), false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(oidLess(c.a, c.b), c.less) << oidToString(c.a) << " < " << oidToString(c.b);
        EXPECT_EQ(oidEqual(c.a, c.b), c.equal) << oidToString(c.a) << " == " << oidToString(c.b);
    }
    OidSet one{oidOf({1, 2}), oidOf({1, 3})};
    OidSet same{oidOf({1, 3}), oidOf({1, 2})};
    OidSet other{oidOf({1, 2})};
    EXPECT_TRUE(oidSetEqual(one, same));
    EXPECT_FALSE(oidSetEqual(one, other));
}

TEST(OidUtils, ParseOid) {
    struct Case {
        const char* text;
        std::vector<int64_t> path;
    };
    const Case cases[] = {
        {"1.3.6.1.", {1, 3, 6, 1}}, {"", {}}, {"1.3x", {1, 3}}, {"-1", {-1}}, {"4294967296", {4294967296}},
    };
    for (const Case& c : cases) {
        SnmpVarBind out;
        parseOid(c.text, &out);
        EXPECT_EQ(std::vector<int64_t>(out.path().begin(), out.path().end()), c.path) << c.text;
    }
    SnmpVarBind partial;
    testing::internal::CaptureStdout();
    EXPECT_THROW(parseOid("1..3", &partial), std::invalid_argument);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "invalid oid component ''\n");
    EXPECT_EQ(partial.path_size(), 1);
    EXPECT_THROW(parseOid("99999999999999999999999", &partial), std::out_of_range);
}

TEST(OidUtils, Slicing) {
    SnmpVarBind oid = oidOf({1, 3, 6, 1});
    EXPECT_EQ(oidToString(oidPrefix(oid, 2)), "1.3");
    EXPECT_EQ(oidToString(oidPrefix(oid, 0)), "");
    EXPECT_EQ(oidToString(oidPrefix(oid, 9)), "1.3.6.1");
    EXPECT_EQ(oidToString(oidSuffix(oid, 2)), "6.1");
    EXPECT_EQ(oidToString(oidSuffix(oid, 4)), "");
    EXPECT_EQ(oidToString(oidConcat(oidOf({1, 3}), oidOf({6, 1}))), "1.3.6.1");
    EXPECT_EQ(oidToString(oidConcat(oidOf({}), oidOf({}))), "");
}

TEST(OidUtils, Printer) {
    SnmpVarBind base = oidOf({1, 3, 6, 1, 2, 1, 1, 3, 0});
    struct Case {
        std::function<void(SnmpVarBind&)> set;
        const char* typed;
        const char* plain;
        const char* readable = nullptr;  // where it differs from typed
    };
    const Case cases[] = {
        {[](SnmpVarBind& b) { b.set_l(123456); }, "[1.3.6.1.2.1.1.3.0]: long(0x1e240)", "[1.3.6.1.2.1.1.3.0]: 123456"},
        {[](SnmpVarBind& b) { b.set_i(-1); }, "[1.3.6.1.2.1.1.3.0]: int(0xffffffff)", "[1.3.6.1.2.1.1.3.0]: -1"},
        {[](SnmpVarBind&) {}, "[1.3.6.1.2.1.1.3.0]", "[1.3.6.1.2.1.1.3.0]"},
        {[](SnmpVarBind& b) { b.set_l(-1); }, "[1.3.6.1.2.1.1.3.0]: long(0xffffffffffffffff)",
         "[1.3.6.1.2.1.1.3.0]: -1"},
        {[](SnmpVarBind& b) { b.set_snmp_str(std::string("\x00\x0a\xff", 3)); },
         "[1.3.6.1.2.1.1.3.0]: snmpString(00:0a:ff)", nullptr},
        {[](SnmpVarBind& b) { b.set_snmp_str(""); }, "[1.3.6.1.2.1.1.3.0]: snmpString()", "[1.3.6.1.2.1.1.3.0]: ",
         "[1.3.6.1.2.1.1.3.0]: snmpString(\"\")"},
        // Text reads as text where asked (one trailing NUL dropped); a
        // string with other bytes stays hex.
        {[](SnmpVarBind& b) { b.set_snmp_str("Linux\tbox 6.1"); }, "[1.3.6.1.2.1.1.3.0]: snmpString(4c:69:6e:75:78:09:62:6f:78:20:36:2e:31)",
         "[1.3.6.1.2.1.1.3.0]: Linux\tbox 6.1", "[1.3.6.1.2.1.1.3.0]: snmpString(\"Linux\tbox 6.1\")"},
        {[](SnmpVarBind& b) { b.set_snmp_str(std::string("ok\0", 3)); }, "[1.3.6.1.2.1.1.3.0]: snmpString(6f:6b:00)",
         nullptr, "[1.3.6.1.2.1.1.3.0]: snmpString(\"ok\")"},
        {[](SnmpVarBind& b) { b.set_snmp_str(std::string("o\0k", 3)); }, "[1.3.6.1.2.1.1.3.0]: snmpString(6f:00:6b)",
         nullptr, "[1.3.6.1.2.1.1.3.0]: snmpString(6f:00:6b)"},
        {[](SnmpVarBind& b) { b.set_snmp_str("caf\xc3\xa9"); }, "[1.3.6.1.2.1.1.3.0]: snmpString(63:61:66:c3:a9)",
         nullptr, "[1.3.6.1.2.1.1.3.0]: snmpString(63:61:66:c3:a9)"},
        {[](SnmpVarBind& b) { b.mutable_address()->set_addr(std::string("\x0a\x01\x02\x03", 4)); },
         "[1.3.6.1.2.1.1.3.0]: ipAddress(10.1.2.3)", "[1.3.6.1.2.1.1.3.0]: 10.1.2.3"},
        {[](SnmpVarBind& b) { *b.mutable_oid() = oidOf({1, 3, 6, 1, 4, 1}); },
         "[1.3.6.1.2.1.1.3.0]: oid([1.3.6.1.4.1])", "[1.3.6.1.2.1.1.3.0]: [1.3.6.1.4.1]"},
        {[](SnmpVarBind& b) { b.set_str("abc"); }, "[1.3.6.1.2.1.1.3.0]: string(abc)", "[1.3.6.1.2.1.1.3.0]: abc"},
    };
    for (const Case& c : cases) {
        SnmpVarBind binding = base;
        c.set(binding);
        EXPECT_EQ(printed(binding), c.typed);
        if (c.plain != nullptr) {
            EXPECT_EQ(printed(binding, VarBindStyle::Plain), c.plain);
        }
        EXPECT_EQ(printed(binding, VarBindStyle::Readable), c.readable != nullptr ? c.readable : c.typed);
    }
    EXPECT_EQ(printed(SnmpVarBind()), "[]");
    std::ostringstream out;
    SnmpVarBind value = base;
    value.set_l(255);
    out << value << " " << 255;
    EXPECT_EQ(out.str(), "[1.3.6.1.2.1.1.3.0]: long(0xff) 255");
}

#include "agentlib/flow/NetflowParser.h"

#include <gtest/gtest.h>

#include <optional>

#include "actor/ActorTestSupport.h"
#include "flow/FlowFixtures.h"

namespace {

const std::vector<std::pair<uint16_t, uint16_t>> kTenBytes = {{8, 4}, {12, 4}, {7, 2}};

struct Outcome {
    uint16_t version;
    uint16_t count;
    std::optional<std::string> error;
};

Outcome run(NetflowParser& parser, const std::string& datagram) {
    try {
        parser.parse(reinterpret_cast<const uint8_t*>(datagram.data()), datagram.size());
        return {parser.version(), parser.flowCount(), std::nullopt};
    } catch (const PacketReader::Exception& e) {
        return {parser.version(), parser.flowCount(), std::string(e.what())};
    }
}

struct Case {
    const char* name;
    std::vector<std::string> datagrams;  // earlier ones prime the templates
    uint16_t version;
    uint16_t count;
    const char* error;  // nullptr: no exception
};

std::string dataSet(size_t bytes) { return std::string(bytes, '\x01'); }

class NetflowParserTest : public ActorTest {};

TEST_F(NetflowParserTest, Table) {
    const std::string tmpl = templateRecord(256, kTenBytes);
    const Case cases[] = {
        {"empty datagram", {""}, 0, 0, "PacketReader overrun"},
        {"one byte", {"\x05"}, 0, 0, "PacketReader overrun"},
        {"v5 of three bytes", {std::string("\x00\x05\x00", 3)}, 0, 0, "PacketReader overrun"},
        {"unknown version 7", {Bytes().u16(7).u16(30).str()}, 7, 0, nullptr},
        {"v5 count from header, short body", {netflowV5(30, 2)}, 5, 30, nullptr},
        {"v9 count from header", {netflowV9(12)}, 9, 12, nullptr},
        {"ipfix header only", {ipfix({})}, 10, 0, nullptr},
        {"ipfix length one too long", {ipfix({}, 1)}, 0, 0,
         "Remaining bytes in packet does not equal the expected remaining bytes"},
        {"ipfix length one too short", {ipfix({{2, tmpl}}, -1)}, 0, 0,
         "Remaining bytes in packet does not equal the expected remaining bytes"},
        {"set length 0", {ipfix({{256, "", 0}})}, 0, 0,
         "Remaining bytes in packet does not equal the expected setLength bytes"},
        {"set length 3", {ipfix({{256, "", 3}})}, 0, 0,
         "Remaining bytes in packet does not equal the expected setLength bytes"},
        {"set longer than datagram", {ipfix({{256, dataSet(8), 40}})}, 0, 0,
         "Remaining bytes in packet does not equal the expected setLength bytes"},
        {"template then data", {ipfix({{2, tmpl}, {256, dataSet(30)}})}, 10, 3, nullptr},
        {"data before template: skipped", {ipfix({{256, dataSet(30)}, {2, tmpl}})}, 10, 0, nullptr},
        {"template serves the next datagram", {ipfix({{256, dataSet(30)}, {2, tmpl}}), ipfix({{256, dataSet(30)}})},
         10, 3, nullptr},
        {"32-byte body: 3 records and padding", {ipfix({{2, tmpl}, {256, dataSet(32)}})}, 10, 3, nullptr},
        {"34-byte body in the last set overruns", {ipfix({{2, tmpl}, {256, dataSet(34)}})}, 0, 0,
         "PacketReader overrun"},
        {"unknown template skipped", {ipfix({{300, dataSet(30)}})}, 10, 0, nullptr},
        {"invalid set id skipped", {ipfix({{2, tmpl}, {4, dataSet(8)}, {256, dataSet(10)}})}, 10, 1, nullptr},
        {"template id 255", {ipfix({{2, templateRecord(255, kTenBytes)}})}, 0, 0, "Invalid template ID"},
        {"options template id 255", {ipfix({{3, optionsTemplateRecord(255, kTenBytes)}})}, 0, 0,
         "Invalid option template ID"},
        {"options template 256 accepted and never stored",
         {ipfix({{3, optionsTemplateRecord(256, kTenBytes)}, {256, dataSet(10)}})}, 10, 0, nullptr},
        {"options template removes a data template",
         {ipfix({{2, tmpl}}), ipfix({{3, optionsTemplateRecord(256, kTenBytes)}, {256, dataSet(10)}})}, 10, 0,
         nullptr},
        {"two withdrawals, then the walk goes on",
         {ipfix({{2, tmpl + templateRecord(257, kTenBytes)}}),
          ipfix({{2, withdrawal(256) + withdrawal(257)}, {256, dataSet(10)}, {257, dataSet(10)}})},
         10, 0, nullptr},
        {"redefined template replaces the old",
         {ipfix({{2, tmpl}}), ipfix({{2, templateRecord(256, {{8, 4}, {12, 1}})}, {256, dataSet(20)}})}, 10, 4,
         nullptr},
        {"enterprise field skips its number",
         {ipfix({{2, templateRecord(256, {{0x8001, 4}, {8, 4}})}, {256, dataSet(16)}})}, 10, 2, nullptr},
        {"variable length, one-byte and 255 forms",
         {ipfix({{2, templateRecord(256, {{8, 4}, {82, 65535}})},
                 {256, Bytes().u32(1).u8(3).zeros(3).u32(2).u8(255).u16(256).zeros(256).str()}})},
         10, 2, nullptr},
        {"variable length running past the end",
         {ipfix({{2, templateRecord(256, {{8, 4}, {82, 65535}})}, {256, Bytes().u32(1).u8(200).zeros(3).str()}})}, 0,
         0, "PacketReader overrun"},
        {"zero flow length template counts nothing",
         {ipfix({{2, templateRecord(256, {{8, 0}})}, {256, dataSet(12)}})}, 10, 0, nullptr},
        {"template with more fields than bytes", {ipfix({{2, Bytes().u16(256).u16(60000).u32(0).str()}})}, 0, 0,
         "PacketReader overrun"},
        {"one to three bytes after the last set", {ipfix({{2, tmpl}}, 2) + std::string("\0\0", 2)}, 0, 0,
         "PacketReader overrun"},
    };
    for (const Case& c : cases) {
        NetflowParser parser;
        Outcome outcome{};
        for (const std::string& datagram : c.datagrams) outcome = run(parser, datagram);
        EXPECT_EQ(outcome.version, c.version) << c.name;
        EXPECT_EQ(outcome.count, c.count) << c.name;
        if (c.error) {
            EXPECT_EQ(outcome.error.value_or("(none)"), c.error) << c.name;
        } else {
            EXPECT_FALSE(outcome.error.has_value()) << c.name << ": " << *outcome.error;
        }
    }
}

// A fault logs one line per step it passes through, outermost last.
TEST_F(NetflowParserTest, FaultLogsEachStep) {
    setLogLevel(7);
    NetflowParser parser;
    run(parser, ipfix({{2, templateRecord(255, kTenBytes)}}));
    auto lines = m_logger->lines();
    std::vector<std::string> expected = {"7 Error reading template: Invalid template ID",
                                         "7 Error reading packet: Invalid template ID",
                                         "7 Failed to read packet: Invalid template ID"};
    ASSERT_GE(lines.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()), expected);
}

TEST_F(NetflowParserTest, TemplatesBeforeAFaultStay) {
    NetflowParser parser;
    auto outcome = run(parser, ipfix({{2, templateRecord(256, kTenBytes) + templateRecord(255, kTenBytes)}}));
    EXPECT_TRUE(outcome.error.has_value());
    EXPECT_NE(parser.findTemplate(256), nullptr);
}

// One exporter cannot grow its template map beyond the limit; held ids may
// still be redefined.
TEST_F(NetflowParserTest, TemplateLimit) {
    NetflowParser parser;
    parser.setMaxTemplates(3);
    std::string records;
    for (uint16_t id = 256; id < 266; ++id) records += templateRecord(id, kTenBytes);
    run(parser, ipfix({{2, records}}));
    EXPECT_EQ(parser.templateCount(), 3u);
    run(parser, ipfix({{2, templateRecord(257, {{8, 4}})}, {257, dataSet(8)}}));
    EXPECT_EQ(run(parser, ipfix({{257, dataSet(8)}})).count, 2);
    EXPECT_EQ(parser.findTemplate(300), nullptr);
}

}  // namespace

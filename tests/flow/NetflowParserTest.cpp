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
        {"v9 header claims 12, holds no flowset", {netflowV9(12)}, 9, 0, nullptr},
        {"v9 header claims 0, sets hold 3", {netflowV9Sets(0, {{0, tmpl}, {256, dataSet(30)}})}, 9, 3, nullptr},
        {"v9 header claims 500, sets hold 1", {netflowV9Sets(500, {{0, tmpl}, {256, dataSet(10)}})}, 9, 1, nullptr},
        {"v9 template serves the next datagram",
         {netflowV9Sets(1, {{0, tmpl}}), netflowV9Sets(0, {{256, dataSet(20)}, {256, dataSet(12)}})}, 9, 3, nullptr},
        {"v9 unknown template skipped", {netflowV9Sets(9, {{300, dataSet(30)}})}, 9, 0, nullptr},
        {"v9 set ids 2 and 3 are no templates", {netflowV9Sets(1, {{2, tmpl}, {256, dataSet(10)}})}, 9, 0, nullptr},
        {"v9 field id 0x8001 has no enterprise number",
         {netflowV9Sets(1, {{0, Bytes().u16(256).u16(1).u16(0x8001).u16(4).str()}, {256, dataSet(8)}})}, 9, 2,
         nullptr},
        {"v9 options template removes a data template",
         {netflowV9Sets(1, {{0, tmpl}}),
          netflowV9Sets(1, {{1, v9OptionsTemplateRecord(256, 1, 2)}, {256, dataSet(10)}})},
         9, 0, nullptr},
        {"v9 options template id 255", {netflowV9Sets(1, {{1, v9OptionsTemplateRecord(255, 1, 1)}})}, 0, 0,
         "Invalid option template ID"},
        {"v9 padding after the last flowset",
         {netflowV9Sets(1, {{0, tmpl}, {256, dataSet(10)}}) + std::string(3, '\0')}, 9, 1, nullptr},
        {"v9 flowset length 3", {netflowV9Sets(1, {{256, "", 3}})}, 0, 0,
         "Remaining bytes in packet does not equal the expected setLength bytes"},
        {"v9 flowset longer than datagram", {netflowV9Sets(1, {{256, dataSet(8), 40}})}, 0, 0,
         "Remaining bytes in packet does not equal the expected setLength bytes"},
        {"v9 header cut short", {netflowV9(1).substr(0, 19)}, 0, 0, "PacketReader overrun"},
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
    TemplateLimits limits;
    limits.maxTemplates = 3;
    parser.setLimits(limits);
    std::string records;
    for (uint16_t id = 256; id < 266; ++id) records += templateRecord(id, kTenBytes);
    run(parser, ipfix({{2, records}}));
    EXPECT_EQ(parser.templateCount(), 3u);
    run(parser, ipfix({{2, templateRecord(257, {{8, 4}})}, {257, dataSet(8)}}));
    EXPECT_EQ(run(parser, ipfix({{257, dataSet(8)}})).count, 2);
    EXPECT_EQ(parser.findTemplate(300), nullptr);
}

// Templates are bounded in fields, in bytes per exporter and in bytes all
// exporters share, and an exporter not approved keeps none. Each case
// feeds one or two exporters the same datagrams.
TEST_F(NetflowParserTest, TemplateBounds) {
    const size_t tenFields = NetflowParser::templateBytes(10);
    const std::vector<std::pair<uint16_t, uint16_t>> ten(10, {8, 4});
    const std::vector<std::pair<uint16_t, uint16_t>> eleven(11, {8, 4});
    std::string fourTemplates;
    for (uint16_t id = 256; id < 260; ++id) fourTemplates += templateRecord(id, ten);
    struct Case {
        const char* name;
        TemplateLimits limits;
        size_t sharedLimit;
        int exporters;
        std::vector<std::string> datagrams;
        size_t templatesEach;     // of the first exporter
        size_t sharedUsed;
    };
    auto limitsOf = [](size_t fields, size_t bytes, bool keep = true) {
        TemplateLimits limits;
        limits.maxFields = fields;
        limits.maxBytes = bytes;
        limits.keep = keep;
        return limits;
    };
    const Case cases[] = {
        {"ten fields kept", limitsOf(10, SIZE_MAX), SIZE_MAX, 1, {ipfix({{2, templateRecord(256, ten)}})}, 1,
         tenFields},
        {"eleven fields refused", limitsOf(10, SIZE_MAX), SIZE_MAX, 1, {ipfix({{2, templateRecord(256, eleven)}})}, 0,
         0},
        {"too many fields drop the old definition",
         limitsOf(10, SIZE_MAX), SIZE_MAX, 1,
         {ipfix({{2, templateRecord(256, ten)}}), ipfix({{2, templateRecord(256, eleven)}})}, 0, 0},
        {"v9 fields bounded alike", limitsOf(10, SIZE_MAX), SIZE_MAX, 1,
         {netflowV9Sets(1, {{0, templateRecord(256, eleven)}})}, 0, 0},
        {"per exporter bytes: three of four", limitsOf(10, 3 * tenFields), SIZE_MAX, 1, {ipfix({{2, fourTemplates}})},
         3, 3 * tenFields},
        {"a redefinition at the bound replaces", limitsOf(10, 3 * tenFields), SIZE_MAX, 1,
         {ipfix({{2, fourTemplates}}), ipfix({{2, templateRecord(256, ten)}})}, 3, 3 * tenFields},
        {"withdrawal gives bytes back", limitsOf(10, SIZE_MAX), SIZE_MAX, 1,
         {ipfix({{2, fourTemplates}}), ipfix({{2, withdrawal(256) + withdrawal(257)}})}, 2, 2 * tenFields},
        {"options template gives bytes back", limitsOf(10, SIZE_MAX), SIZE_MAX, 1,
         {ipfix({{2, fourTemplates}}), ipfix({{3, optionsTemplateRecord(259, ten)}})}, 3, 3 * tenFields},
        {"shared bytes: five of eight over two exporters", limitsOf(10, SIZE_MAX), 5 * tenFields, 2,
         {ipfix({{2, fourTemplates}})}, 4, 5 * tenFields},
        {"not approved keeps none", limitsOf(10, SIZE_MAX, false), SIZE_MAX, 2, {ipfix({{2, fourTemplates}})}, 0, 0},
    };
    for (const Case& c : cases) {
        TemplateBudget shared;
        shared.setLimit(c.sharedLimit);
        TemplateLimits limits = c.limits;
        limits.shared = &shared;
        std::vector<NetflowParser> parsers(size_t(c.exporters));
        for (NetflowParser& parser : parsers) {
            parser.setLimits(limits);
            for (const std::string& datagram : c.datagrams) run(parser, datagram);
        }
        EXPECT_EQ(parsers[0].templateCount(), c.templatesEach) << c.name;
        EXPECT_EQ(shared.used(), c.sharedUsed) << c.name;
        size_t held = 0;
        for (const NetflowParser& parser : parsers) held += parser.heldBytes();
        EXPECT_EQ(held, shared.used()) << c.name;
        parsers.clear();
        EXPECT_EQ(shared.used(), 0u) << c.name << ": parsers give their bytes back as they go";
    }
}

// An exporter that loses its approval drops what it held; a parser moved
// into the table keeps its bytes, once.
TEST_F(NetflowParserTest, TemplatesGoWithApprovalAndMoveWithTheParser) {
    TemplateBudget shared;
    TemplateLimits limits;
    limits.shared = &shared;
    NetflowParser parser;
    parser.setLimits(limits);
    run(parser, ipfix({{2, templateRecord(256, kTenBytes) + templateRecord(257, kTenBytes)}}));
    EXPECT_EQ(shared.used(), 2 * NetflowParser::templateBytes(3));
    NetflowParser moved(std::move(parser));
    EXPECT_EQ(moved.heldBytes(), shared.used());
    EXPECT_EQ(run(moved, ipfix({{256, dataSet(20)}})).count, 2);
    limits.keep = false;
    moved.setLimits(limits);
    EXPECT_EQ(moved.templateCount(), 0u);
    EXPECT_EQ(shared.used(), 0u);
}

// The accounting of a template is never below what it holds.
TEST_F(NetflowParserTest, AccountedBytesCoverATemplate) {
    for (uint16_t fields : {1, 10, 256}) {
        NetflowParser parser;
        TemplateLimits limits;
        limits.maxFields = fields;
        parser.setLimits(limits);
        run(parser, ipfix({{2, templateRecord(256, std::vector<std::pair<uint16_t, uint16_t>>(fields, {8, 4}))}}));
        auto held = parser.findTemplate(256);
        ASSERT_NE(held, nullptr) << fields;
        // 64: at least a map node and a shared control block.
        EXPECT_LE(sizeof(NetflowTemplate) + held->flowLengths.capacity() * sizeof(uint16_t) + 64,
                  NetflowParser::templateBytes(fields));
        EXPECT_EQ(parser.heldBytes(), NetflowParser::templateBytes(fields));
    }
}

// 10,000 exporters each sending more templates than it may keep: not
// approved they hold nothing; approved they hold no more than the bounds,
// each its own and all together the shared one.
TEST_F(NetflowParserTest, TenThousandExportersStayWithinTheBounds) {
    const size_t fields = 16;
    std::string records;
    for (uint16_t id = 256; id < 256 + 24; ++id) {
        records += templateRecord(id, std::vector<std::pair<uint16_t, uint16_t>>(fields, {8, 4}));
    }
    const std::string datagram = ipfix({{2, records}});
    ASSERT_LE(datagram.size(), 65535u);
    for (bool approved : {false, true}) {
        TemplateBudget shared;
        shared.setLimit(1 << 20);
        TemplateLimits limits;
        limits.maxFields = fields;
        limits.maxBytes = 4 << 10;
        limits.shared = &shared;
        limits.keep = approved;
        std::vector<NetflowParser> exporters(10000);
        size_t held = 0;
        for (NetflowParser& parser : exporters) {
            parser.setLimits(limits);
            run(parser, datagram);
            ASSERT_LE(parser.heldBytes(), limits.maxBytes);
            held += parser.heldBytes();
        }
        EXPECT_EQ(held, shared.used());
        EXPECT_LE(shared.used(), shared.limit());
        if (approved) {
            EXPECT_GT(shared.used(), shared.limit() - NetflowParser::templateBytes(fields)) << "the budget is used";
        } else {
            EXPECT_EQ(shared.used(), 0u);
        }
    }
}

}  // namespace

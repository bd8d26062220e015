// The SMB1 requests byte by byte, and the readers of the Negotiate and
// Session Setup AndX responses against well-formed, refused, cut and
// malformed answers: what they keep, what they refuse, what they only log.

#include <gtest/gtest.h>

#include <functional>

#include "actor/ActorTestSupport.h"
#include "agentlib/core/ActorAbortException.h"
#include "agentlib/core/PacketReader.h"
#include "agentlib/scan/SmbDiscovery.h"
#include "agentlib/scan/SmbPacketBuilder.h"
#include "scan/SmbResponses.h"

namespace {

Bytes hex(const std::string& text) {
    Bytes out;
    for (size_t i = 0; i + 1 < text.size();) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

Bytes ascii(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

Bytes onWire(const std::vector<uint8_t>& message) {
    return concat({SmbPacketBuilder::framingLength(message.size()), message});
}

// The header the client writes: command, Status 0, Flags 0x18, Flags2 0x6045,
// PIDHigh 0, SecurityFeatures, Reserved, TID 0, PIDLow 0x11, UID, MID 1.
Bytes requestHeader(const std::string& command, const std::string& uid) {
    return hex("FF 534D42 " + command + " 00000000 18 4560 0000 0000000000000000 0000 0000 1100 " + uid + " 0100");
}

TEST(SmbRequests, NegotiateIsByteExact) {
    SmbDiscovery state;
    Bytes expected = concat({hex("00000031"), requestHeader("72", "0000"), hex("00 0E00 02"), ascii("NT LM 0.12"),
                             hex("00 02 00")});
    EXPECT_EQ(expected.size(), 53u);
    EXPECT_EQ(onWire(state.negotiateRequest()), expected);
}

TEST(SmbRequests, SessionSetupCarriesTheNegotiatedSessionKeyAndIsByteExact) {
    SmbDiscovery state;
    // Reading stops in its second stage (no Capabilities): the key still counts.
    NegotiateReply reply;
    reply.sessionKey = 0xA1B2C3D4;
    Bytes cut = negotiateResponse(reply);
    cut.resize(32 + 1 + 2 + 1 + 2 + 2 + 4 + 4 + 4);
    state.parseNegotiateResponse(cut.data(), cut.size());
    Bytes expected = concat({hex("00000054"), requestHeader("73", "0000"),
                             hex("0D FF 00 0000 FFFF 0100 0100 D4C3B2A1 0100 0000 00000000 50000000 1700 00 00 00"),
                             ascii("Kesto"), hex("00"), ascii("Native Lanman"), hex("00")});
    EXPECT_EQ(expected.size(), 88u);
    EXPECT_EQ(onWire(state.sessionSetupRequest()), expected);
}

TEST(SmbRequests, LogoffCarriesTheUidOfTheLastHeaderReadAndIsByteExact) {
    SmbDiscovery state;
    NegotiateReply negotiate;
    negotiate.uid = 0x0007;
    Bytes first = negotiateResponse(negotiate);
    state.parseNegotiateResponse(first.data(), first.size());
    // A refused session still hands out its UID.
    SessionSetupReply refused;
    refused.status = 0xC000006D;
    refused.uid = 0x0864;
    Bytes second = sessionSetupResponse(refused);
    state.parseSessionSetupResponse(second.data(), second.size());
    Bytes expected = concat({hex("00000027"), requestHeader("74", "6408"), hex("02 FF 00 0000 0000")});
    EXPECT_EQ(expected.size(), 43u);
    EXPECT_EQ(onWire(state.logoffRequest()), expected);
}

TEST(SmbRequests, BuilderAssertsOnOddOrOversizedBlocks) {
    SmbPacketBuilder odd;
    odd.writeHeader(0x72, 0);
    odd.putU8(1);
    EXPECT_THROW(odd.closeParameters(), ActorAbortException);
    SmbPacketBuilder big;
    big.writeHeader(0x72, 0);
    for (int i = 0; i < 128; ++i) big.putU16(0);
    EXPECT_THROW(big.closeParameters(), ActorAbortException);
    SmbPacketBuilder data;
    data.writeHeader(0x72, 0);
    data.closeParameters();
    data.putString(std::string(70000, 'x'));
    EXPECT_THROW(data.closeData(), ActorAbortException);
}

// ------------------------------------------------------------------ readers

class SmbReaderTest : public ActorTest {
protected:
    bool logged(const std::string& part) { return m_logger->countContaining(part) > 0; }
};

struct NegotiateCase {
    const char* name;
    std::function<Bytes()> bytes;
    bool throws;
    uint32_t sessionKey;
    const char* domain;
    const char* server;
    bool loggedSecondStage;
};

Bytes withNegotiate(const std::function<void(NegotiateReply&)>& change) {
    NegotiateReply reply;
    change(reply);
    return negotiateResponse(reply);
}

Bytes cutTo(Bytes bytes, size_t size) {
    bytes.resize(std::min(size, bytes.size()));
    return bytes;
}

constexpr size_t kThroughSessionKey = 32 + 1 + 2 + 1 + 2 + 2 + 4 + 4 + 4;

const NegotiateCase kNegotiateCases[] = {
    {"Plain", [] { return withNegotiate([](NegotiateReply&) {}); }, false, 0x04030201, "TESTGRP", "TESTSRV", false},
    {"ExtendedSecurityGivesNoNames",
     [] { return withNegotiate([](NegotiateReply& r) { r.flags2 = kFlags2ExtendedSecurity | kFlags2Unicode; }); },
     false, 0x04030201, "", "", false},
    {"StatusRefuses", [] { return withNegotiate([](NegotiateReply& r) { r.status = 0xC0000022; }); }, true, 0, "", "",
     false},
    {"NoDialectRefuses",
     [] {
         // What Samba answers with its default protocol floor.
         Bytes out = smbHeader(0x72, 0, kFlags2Plain, 0);
         out.insert(out.end(), {0x01, 0xFF, 0xFF, 0x00, 0x00});
         return out;
     },
     true, 0, "", "", false},
    {"WrongCommandRefuses",
     [] {
         Bytes out = withNegotiate([](NegotiateReply&) {});
         out[4] = 0x73;
         return out;
     },
     true, 0, "", "", false},
    {"WrongSignatureRefuses",
     [] {
         Bytes out = withNegotiate([](NegotiateReply&) {});
         out[0] = 0xFE;
         return out;
     },
     true, 0, "", "", false},
    {"EmptyRefuses", [] { return Bytes(); }, true, 0, "", "", false},
    {"CutBeforeTheSessionKeyRefuses",
     [] { return cutTo(withNegotiate([](NegotiateReply&) {}), kThroughSessionKey - 1); }, true, 0, "", "", false},
    {"CutAfterTheSessionKeyKeepsIt",
     [] { return cutTo(withNegotiate([](NegotiateReply&) {}), kThroughSessionKey); }, false, 0x04030201, "", "", true},
    {"OtherWordCountStopsAfterTheKey", [] { return withNegotiate([](NegotiateReply& r) { r.wordCount = 13; }); },
     false, 0x04030201, "", "", true},
    {"ChallengePastTheEnd",
     [] {
         Bytes out = withNegotiate([](NegotiateReply& r) { r.challenge = Bytes(8, 1); });
         out[kThroughSessionKey + 4 + 8 + 2] = 0xFF;  // ChallengeLength 255
         return out;
     },
     false, 0x04030201, "", "", true},
    {"DomainWithoutTerminator",
     [] {
         Bytes out = withNegotiate([](NegotiateReply& r) { r.server = u""; });
         return cutTo(out, out.size() - 4);  // the domain's 0 unit and the server's
     },
     false, 0x04030201, "", "", true},
    {"ServerCutInTheMiddleOfAUnit",
     [] {
         Bytes out = withNegotiate([](NegotiateReply&) {});
         return cutTo(out, out.size() - 3);
     },
     false, 0x04030201, "TESTGRP", "", true},
    {"WideCharactersKeepTheirLowByte",
     [] { return withNegotiate([](NegotiateReply& r) { r.domain = u"\u0141\u0142X"; }); }, false, 0x04030201,
     "ABX", "TESTSRV", false},
};

class NegotiateReaderTest : public SmbReaderTest, public ::testing::WithParamInterface<NegotiateCase> {};

TEST_P(NegotiateReaderTest, KeepsWhatItCanAndRefusesWhatItMust) {
    const NegotiateCase& c = GetParam();
    Bytes bytes = c.bytes();
    SmbDiscovery state;
    if (c.throws) {
        try {
            state.parseNegotiateResponse(bytes.data(), bytes.size());
            ADD_FAILURE() << "no exception";
        } catch (const PacketReader::Exception& e) {
            EXPECT_STREQ(e.what(), "PacketReader overrun");
        }
        return;
    }
    EXPECT_NO_THROW(state.parseNegotiateResponse(bytes.data(), bytes.size()));
    EXPECT_EQ(state.sessionKey(), c.sessionKey);
    EXPECT_EQ(state.domain(), c.domain);
    EXPECT_EQ(state.server(), c.server);
    EXPECT_EQ(logged("PacketReader overrun for smbComNegotiateResponse"), c.loggedSecondStage);
}

INSTANTIATE_TEST_SUITE_P(Cases, NegotiateReaderTest, ::testing::ValuesIn(kNegotiateCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct SessionSetupCase {
    const char* name;
    std::function<Bytes()> bytes;
    const char* nativeOs;
    const char* domain;  // the Negotiate response said "NEGDOM"
    int uid;
    bool logged;
};

Bytes withSetup(const std::function<void(SessionSetupReply&)>& change) {
    SessionSetupReply reply;
    change(reply);
    return sessionSetupResponse(reply);
}

const SessionSetupCase kSessionSetupCases[] = {
    {"Plain", [] { return withSetup([](SessionSetupReply&) {}); }, "Windows 6.1", "TESTGRP", 100, false},
    {"UnicodeSkipsThePadAtAnOddOffset",
     [] {
         return withSetup([](SessionSetupReply& r) {
             r.flags2 = kFlags2Unicode | kFlags2ExtendedSecurity;
             r.domain = "WORKGROUP";
         });
     },
     "Windows 6.1", "WORKGROUP", 100, false},
    {"RefusedKeepsTheUidOnly",
     [] {
         return withSetup([](SessionSetupReply& r) {
             r.status = 0xC000006D;
             r.uid = 9;
         });
     },
     "", "NEGDOM", 9, true},
    {"StringWithoutTerminatorKeepsWhatCameBefore",
     [] {
         Bytes out = withSetup([](SessionSetupReply& r) { r.domain = ""; });
         return cutTo(out, out.size() - 2);  // the lanman's 0 byte and the empty domain's
     },
     "Windows 6.1", "NEGDOM", 100, true},
    {"WordCountPastTheEnd",
     [] {
         Bytes out = withSetup([](SessionSetupReply&) {});
         out[32] = 0xFF;
         return out;
     },
     "", "NEGDOM", 100, true},
    {"UnicodeCutInTheMiddleOfAUnit",
     [] {
         Bytes out = withSetup([](SessionSetupReply& r) { r.flags2 = kFlags2Unicode; });
         return cutTo(out, 32 + 1 + 6 + 2 + 1 + 5);
     },
     "", "NEGDOM", 100, true},
    {"CutInTheUid", [] { return cutTo(withSetup([](SessionSetupReply&) {}), 29); }, "", "NEGDOM", 0, true},
    {"WrongCommand",
     [] {
         Bytes out = withSetup([](SessionSetupReply&) {});
         out[4] = 0x72;
         return out;
     },
     "", "NEGDOM", 0, true},
};

class SessionSetupReaderTest : public SmbReaderTest, public ::testing::WithParamInterface<SessionSetupCase> {};

TEST_P(SessionSetupReaderTest, KeepsWhatItReadAndOnlyLogsTheRest) {
    const SessionSetupCase& c = GetParam();
    SmbDiscovery state;
    Bytes negotiate = withNegotiate([](NegotiateReply& r) { r.domain = u"NEGDOM"; });
    state.parseNegotiateResponse(negotiate.data(), negotiate.size());
    Bytes bytes = c.bytes();
    EXPECT_NO_THROW(state.parseSessionSetupResponse(bytes.data(), bytes.size()));
    EXPECT_EQ(state.nativeOs(), c.nativeOs);
    EXPECT_EQ(state.domain(), c.domain);
    EXPECT_EQ(state.server(), "TESTSRV");
    EXPECT_EQ(state.uid(), c.uid);
    EXPECT_EQ(logged("PacketReader overrun for smbComSessionSetupAndxResponse"), c.logged);
}

INSTANTIATE_TEST_SUITE_P(Cases, SessionSetupReaderTest, ::testing::ValuesIn(kSessionSetupCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SmbReaderTest, TracesNamedFieldsAtLevelEight) {
    setLogLevel(8);
    SmbDiscovery state;
    Bytes negotiate = negotiateResponse(NegotiateReply());
    state.parseNegotiateResponse(negotiate.data(), negotiate.size());
    Bytes setup = sessionSetupResponse(SessionSetupReply());
    state.parseSessionSetupResponse(setup.data(), setup.size());
    EXPECT_TRUE(logged("8 SessionKey: 0x4030201"));
    EXPECT_TRUE(logged("8 DomainName: TESTGRP"));
    EXPECT_TRUE(logged("8 SecurityFeatures: 0x0"));
    EXPECT_TRUE(logged("8 NativeOS: Windows 6.1"));
    EXPECT_TRUE(logged("8 UID: 0x64"));
}

}  // namespace

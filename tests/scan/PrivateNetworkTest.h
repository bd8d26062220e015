#pragma once
// The fixture of the scanning tests that use real sockets: the process
// enters its private network namespace first, then the actor system with
// the select front starts inside it. Skipped, with the reason, where no
// namespace can be made. A subclass's SetUp calls this one's first and
// returns when `m_network` is empty.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "net/SessionTestSupport.h"
#include "scan/PrivateNetwork.h"

class PrivateNetworkTest : public SessionTest {
protected:
    void SetUp() override {
        m_network = PrivateNetwork::enter(m_problem);
        if (!m_network) GTEST_SKIP() << "no private network namespace: " << m_problem;
        SessionTest::SetUp();
    }
    void TearDown() override {
        if (!m_network) return;
        SessionTest::TearDown();
        m_network.reset();
    }

    bool logged(const std::string& part) { return m_logger->countContaining(part) > 0; }
    // Every line so far, for a failure's message.
    std::string loggedText() {
        std::string text;
        for (const std::string& line : m_logger->lines()) text += line + "\n";
        return text;
    }
    // Lines that begin with `start` ("<level> <text>").
    size_t linesStarting(const std::string& start) {
        size_t count = 0;
        for (const std::string& line : m_logger->lines()) count += line.rfind(start, 0) == 0;
        return count;
    }

    std::unique_ptr<PrivateNetwork> m_network;
    std::string m_problem;
};

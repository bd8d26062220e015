// The response side of an HTTP worker's exchange: the response is staged as
// it comes, each round asked of the select actor, and parsed whole once it is
// all there. A device that sends slowly (over TLS a part of a record at a time
// included) holds no thread, and what is left of the exchange's one deadline
// bounds every wait.

#include <Poco/Exception.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/String.h>

#include <algorithm>

#include "agentlib/net/PocoHelpers.h"
#include "agentlib/net/SelecterBase.h"
#include "agentlib/proxy/HttpBodyReader.h"
#include "agentlib/proxy/HttpWorkerBase.h"
#include "agentlib/proxy/NbHttpClientSession.h"

namespace {

// What one round takes off a fast device's connection before the worker
// lets the select actor say when there is more.
constexpr size_t kStageBytesPerRound = 4 * 1024 * 1024;

// `reply` holding the body's `share` of the bound on all bodies: the share
// ends with the reply's last holder, once the cloud link has framed it, so
// bodies that wait in mailboxes count as well as those being read.
std::shared_ptr<Message> keptWith(std::shared_ptr<Message> reply, std::shared_ptr<const void> share) {
    if (!share) return reply;
    struct Kept {
        std::shared_ptr<Message> reply;
        std::shared_ptr<const void> share;
    };
    auto kept = std::make_shared<Kept>(Kept{std::move(reply), std::move(share)});
    Message* message = kept->reply.get();
    return std::shared_ptr<Message>(std::move(kept), message);
}

}  // namespace

bool HttpWorkerBase::exchangeStep(const std::function<void()>& step) {
    // Whatever a step says after the deadline shut the socket down, the
    // exchange ran out of time.
    try {
        step();
        if (!deadlinePassed()) return true;
    } catch (const BadResponse& bad) {
        if (!deadlinePassed()) {
            endDeadline();
            logBadResponse(bad);
            exchangeFailed("invalid " + bad.field + ": " + bad.value, false);
            return false;
        }
    } catch (const ResponseTooLarge& tooLarge) {
        if (!deadlinePassed()) {
            endDeadline();
            logRequestFailed(tooLarge.what());
            exchangeFailed(tooLarge.what(), false);
            return false;
        }
    } catch (const Poco::TimeoutException&) {
    } catch (const Poco::Exception& error) {
        if (!deadlinePassed()) {
            endDeadline();
            logRequestFailed(error.displayText());
            exchangeFailed(error.displayText(), false);
            return false;
        }
    }
    exchangeTimedOut();
    return false;
}

void HttpWorkerBase::exchangeTimedOut() {
    endDeadline();
    logRequestTimedOut();
    exchangeFailed("Aborted", true);
}

void HttpWorkerBase::beginResponse(bool headRequest) {
    m_awaitingResponse = true;
    m_headRequest = headRequest;
    m_bodyFraming = BodyFraming::Unknown;
    m_headBytes = 0;
    nonBlocking(*m_client).beginStaged();
}

void HttpWorkerBase::awaitResponseBytes() {
    // What is left of the request time-out bounds the wait for the first
    // response byte; the deadline bounds every later one.
    SelecterBase::select(m_client, kRead, requestWaitMs());
}

void HttpWorkerBase::responseReady(bool readable) {
    m_awaitingResponse = false;
    NonBlockingConnect& connection = nonBlocking(*m_client);
    if (!readable) {
        connection.endStaged();
        exchangeTimedOut();
        return;
    }
    std::shared_ptr<Message> reply;
    bool complete = false;
    const bool ok = exchangeStep([&] {
        if (!connection.stageAvailable(kStageBytesPerRound) && !connection.staged().empty() && !connection.stagedEnded()) {
            return;
        }
        if (m_bodyFraming == BodyFraming::Unknown || worthTrying()) complete = tryResponse(reply);
    });
    if (!ok) {
        connection.endStaged();
        return;
    }
    if (!complete) {
        // The rest comes through the select actor like the first byte.
        m_awaitingResponse = true;
        if (connection.moreToStage()) {
            stageNextRound();
        } else {
            awaitResponseBytes();
        }
        return;
    }
    connection.endStaged();
    endDeadline();
    responseComplete(std::move(reply));
}

void HttpWorkerBase::stageNextRound() {
    // The bytes a round left behind may already be in the TLS layer, where
    // the socket never turns readable for them: the next round is asked of
    // the worker itself, behind the messages that wait for it.
    auto nudge = newMessage(Message::kInternalId);
    SelecterMessage* selecter = nudge->protocol.mutable_v1()->mutable_internal()->mutable_selecter();
    selecter->set_fd(pocoSockfd(*m_client));
    selecter->set_ops(kRead);
    tell(self(), std::move(nudge), self());
}

bool HttpWorkerBase::tryResponse(std::shared_ptr<Message>& reply) {
    NonBlockingConnect& connection = nonBlocking(*m_client);
    connection.rewindStaged();
    try {
        Poco::Net::HTTPResponse head;
        m_client->receiveResponse(head);
        if (m_bodyFraming == BodyFraming::Unknown) {
            m_headBytes = connection.stagedOffset();
            noteBodyFraming(head);
            // Only a length within the limit: a larger one is refused anyway.
            const int64_t limit = maxResponseBytes();
            if (m_bodyFraming == BodyFraming::Length && limit > 0 && m_contentLength <= static_cast<uint64_t>(limit)) {
                connection.reserveStaged(m_headBytes + m_contentLength);
            }
        }
        m_bodyShare.reset();
        std::shared_ptr<Message> built = responseFrom(head);
        reply = keptWith(std::move(built), std::move(m_bodyShare));
    } catch (const NonBlockingConnect::NeedMoreBytes&) {
        const int64_t limit = maxResponseBytes();
        const size_t bodyBytes = connection.staged().size() - std::min(m_headBytes, connection.staged().size());
        // Framing can make the bytes on the wire larger than the body, but
        // not without bound.
        if (limit > 0 && bodyBytes > static_cast<uint64_t>(limit) * 2 + kStageBytesPerRound) throw ResponseTooLarge();
        return false;
    }
    return true;
}

void HttpWorkerBase::noteBodyFraming(const Poco::Net::HTTPResponse& head) {
    if (head.has("Transfer-Encoding")) {
        const std::string codings = Poco::toLower(head.get("Transfer-Encoding"));
        const size_t last = codings.find_last_not_of(" \t");
        const bool chunked = last != std::string::npos && last + 1 >= 7 && codings.compare(last - 6, 7, "chunked") == 0;
        m_bodyFraming = chunked ? BodyFraming::Chunked : BodyFraming::UntilClose;
    } else if (head.hasContentLength()) {
        m_bodyFraming = BodyFraming::Length;
        m_contentLength = static_cast<uint64_t>(std::max<Poco::Int64>(head.getContentLength64(), 0));
    } else {
        m_bodyFraming = BodyFraming::UntilClose;
    }
}

bool HttpWorkerBase::worthTrying() const {
    const NonBlockingConnect& connection = nonBlocking(*m_client);
    if (connection.stagedEnded()) return true;
    const std::string& staged = connection.staged();
    const uint64_t bodyBytes = staged.size() - std::min(m_headBytes, staged.size());
    const int64_t limit = maxResponseBytes();
    if (limit > 0 && bodyBytes > static_cast<uint64_t>(limit)) return true;
    switch (m_bodyFraming) {
        case BodyFraming::Length:
            return bodyBytes >= m_contentLength;
        case BodyFraming::Chunked:
            // The last chunk and the trailer section end with an empty line.
            return (staged.size() >= 2 && staged.compare(staged.size() - 2, 2, "\n\n") == 0) ||
                   (staged.size() >= 3 && staged.compare(staged.size() - 3, 3, "\n\r\n") == 0);
        default:
            return false;
    }
}

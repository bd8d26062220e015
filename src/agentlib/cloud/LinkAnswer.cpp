#include "agentlib/cloud/LinkAnswer.h"

#include <mutex>

namespace {

std::mutex g_sinkLock;
LinkAnswerSink g_sink;

}  // namespace

void setLinkAnswerSink(LinkAnswerSink sink) {
    const std::lock_guard<std::mutex> lock(g_sinkLock);
    g_sink = std::move(sink);
}

void noteLinkAnswer(LinkAnswer answer, const std::string& text) {
    const std::lock_guard<std::mutex> lock(g_sinkLock);
    if (g_sink) g_sink(answer, text);
}

LinkAnswer linkAnswerForStatus(int status) {
    return status == 401 || status == 403 ? LinkAnswer::Refused : LinkAnswer::Failed;
}

const char* linkAnswerName(LinkAnswer answer) {
    switch (answer) {
    case LinkAnswer::Accepted: return "accepted";
    case LinkAnswer::Refused: return "refused";
    case LinkAnswer::Failed: return "failed";
    case LinkAnswer::Unreachable: return "unreachable";
    }
    return "unknown";
}

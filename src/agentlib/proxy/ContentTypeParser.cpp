#include "agentlib/proxy/ContentTypeParser.h"

#include <Poco/RegularExpression.h>

#include "agentlib/proxy/HttpWorkerBase.h"

namespace {

// Matched at the start of the remaining text.
const Poco::RegularExpression& mediaTypePattern() {
    static const Poco::RegularExpression pattern("([^/]*)/([^; ]*)[; ]*", Poco::RegularExpression::RE_CASELESS);
    return pattern;
}
const Poco::RegularExpression& bareTypePattern() {
    static const Poco::RegularExpression pattern("([^; ]*)[; ]*", Poco::RegularExpression::RE_CASELESS);
    return pattern;
}
const Poco::RegularExpression& parameterPattern() {
    static const Poco::RegularExpression pattern("([^=]*)=([^;]*)[; ]*", Poco::RegularExpression::RE_CASELESS);
    return pattern;
}

int matchAtStart(const Poco::RegularExpression& pattern, const std::string& text,
                 Poco::RegularExpression::MatchVec& matches) {
    return pattern.match(text, 0, matches, Poco::RegularExpression::RE_ANCHORED);
}

std::string group(const std::string& text, const Poco::RegularExpression::Match& match) {
    return match.offset == std::string::npos ? std::string() : text.substr(match.offset, match.length);
}

}  // namespace

void parseHttpContentType(const std::string& value, HttpContentType& contentType) {
    Poco::RegularExpression::MatchVec matches;
    if (matchAtStart(mediaTypePattern(), value, matches) > 2) {
        contentType.set_main_type(group(value, matches[1]));
        contentType.set_sub_type(group(value, matches[2]));
    } else {
        matchAtStart(bareTypePattern(), value, matches);
        contentType.set_main_type(group(value, matches[1]));
        contentType.set_sub_type(std::string());
    }
    std::string rest = value.substr(matches[0].length);
    while (!rest.empty()) {
        if (matchAtStart(parameterPattern(), rest, matches) < 3) throw HttpWorkerBase::BadResponse("content-type", value);
        StringStringPair* parameter = contentType.add_parameters();
        parameter->set_key(group(rest, matches[1]));
        parameter->set_value(group(rest, matches[2]));
        rest = rest.substr(matches[0].length);
    }
}

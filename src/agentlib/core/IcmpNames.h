#pragma once
// Names of ICMP message types and of the codes of the types that have named
// codes, for the ICMP worker's debug log.

#include <map>
#include <string>

const std::map<int, std::string>& icmpTypeNames();
const std::map<int, std::string>& icmpUnreachableCodeNames();        // type 3
const std::map<int, std::string>& icmpRedirectCodeNames();           // type 5
const std::map<int, std::string>& icmpRouterAdvertisementCodeNames(); // type 9
const std::map<int, std::string>& icmpTimeExceededCodeNames();       // type 11
const std::map<int, std::string>& icmpParameterProblemCodeNames();   // type 12
const std::map<int, std::string>& icmpPhoturisCodeNames();           // type 40
const std::map<int, std::string>& icmpExtendedEchoReplyCodeNames();  // type 43

// The code names of `type` (one of the types above), or nullptr when the
// type has no named codes.
const std::map<int, std::string>* icmpCodeNamesOf(int type);

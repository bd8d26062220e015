#include "agentlib/core/IcmpNames.h"

const std::map<int, std::string>& icmpTypeNames() {
    static const std::map<int, std::string> names{
        {0, "Echo Reply"},
        {3, "Destination Unreachable"},
        {4, "Source Quench"},
        {5, "Redirect"},
        {6, "Alternate Host Address"},
        {7, "Unassigned"},
        {8, "Echo Request"},
        {9, "Router Advertisement"},
        {10, "Router Solicitation"},
        {11, "Time Exceeded"},
        {12, "Parameter Problem"},
        {13, "Timestamp Request"},
        {14, "Timestamp Reply"},
        {15, "Information Request"},
        {16, "Information Reply"},
        {17, "Address Mask Request"},
        {18, "Address Mask Reply"},
        {30, "Traceroute"},
        {31, "Datagram Conversion Error"},
        {32, "Mobile Host Redirect"},
        {33, "IPv6 Where-Are-You"},
        {34, "IPv6 I-Am-Here"},
        {35, "Mobile Registration Request"},
        {36, "Mobile Registration Reply"},
        {37, "Domain Name Request"},
        {38, "Domain Name Reply"},
        {39, "SKIP"},
        {40, "Photuris"},
        {42, "Extended Echo Request"},
        {43, "Extended Echo Reply"},
    };
    return names;
}

const std::map<int, std::string>& icmpUnreachableCodeNames() {
    static const std::map<int, std::string> names{
        {0, "Net Unreachable"},
        {1, "Host Unreachable"},
        {2, "Protocol Unreachable"},
        {3, "Port Unreachable"},
        {4, "Fragmentation Needed and Don't Fragment was Set"},
        {5, "Source Route Failed"},
        {6, "Destination Network Unknown"},
        {7, "Destination Host Unknown"},
        {8, "Source Host Isolated"},
        {9, "Communication with Destination Network is Administratively Prohibited"},
        {10, "Communication with Destination Host is Administratively Prohibited"},
        {11, "Destination Network Unreachable for Type of Service"},
        {12, "Destination Host Unreachable for Type of Service"},
        {13, "Communication Administratively Prohibited"},
        {14, "Host Precedence Violation"},
        {15, "Precedence cutoff in effect"},
    };
    return names;
}

const std::map<int, std::string>& icmpRedirectCodeNames() {
    static const std::map<int, std::string> names{
        {0, "Redirect Datagram for the Network (or subnet)"},
        {1, "Redirect Datagram for the Host"},
        {2, "Redirect Datagram for the Type of Service and Network"},
        {3, "Redirect Datagram for the Type of Service and Host"},
    };
    return names;
}

const std::map<int, std::string>& icmpRouterAdvertisementCodeNames() {
    static const std::map<int, std::string> names{
        {0, "Normal router advertisement"},
        {16, "Does not route common traffic"},
    };
    return names;
}

const std::map<int, std::string>& icmpTimeExceededCodeNames() {
    static const std::map<int, std::string> names{
        {0, "Time to Live exceeded in Transit"},
        {1, "Fragment Reassembly Time Exceeded"},
    };
    return names;
}

const std::map<int, std::string>& icmpParameterProblemCodeNames() {
    static const std::map<int, std::string> names{
        {0, "Pointer indicates the error"},
        {1, "Missing a Required Option"},
        {2, "Bad Length"},
    };
    return names;
}

const std::map<int, std::string>& icmpPhoturisCodeNames() {
    static const std::map<int, std::string> names{
        {0, "Bad SPI"},
        {1, "Authentication Failed"},
        {2, "Decompression Failed"},
        {3, "Decryption Failed"},
        {4, "Need Authentication"},
        {5, "Need Authorization"},
    };
    return names;
}

const std::map<int, std::string>& icmpExtendedEchoReplyCodeNames() {
    static const std::map<int, std::string> names{
        {0, "No Error"},
        {1, "Malformed Query"},
        {2, "No Such Interface"},
        {3, "No Such Table Entry"},
        {4, "Multiple Interfaces Satisfy Query"},
    };
    return names;
}

const std::map<int, std::string>* icmpCodeNamesOf(int type) {
    switch (type) {
        case 3: return &icmpUnreachableCodeNames();
        case 5: return &icmpRedirectCodeNames();
        case 9: return &icmpRouterAdvertisementCodeNames();
        case 11: return &icmpTimeExceededCodeNames();
        case 12: return &icmpParameterProblemCodeNames();
        case 40: return &icmpPhoturisCodeNames();
        case 43: return &icmpExtendedEchoReplyCodeNames();
        default: return nullptr;
    }
}

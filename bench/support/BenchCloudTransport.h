#pragma once
// How the benchmarks that run the collector against the test cloud reach it:
// over TLS, as the service speaks to its cloud, unless KESTO_BENCH_CLOUD_TLS=0
// asks for plain HTTP, to tell TLS's share of a figure.

#include <cstdlib>
#include <string>

#include "cloudsim/lib/CloudSim.h"

inline cloudsim::CloudSimOptions benchCloudOptions() {
    const char* value = std::getenv("KESTO_BENCH_CLOUD_TLS");
    cloudsim::CloudSimOptions options;
    options.tls = !(value && std::string(value) == "0");
    return options;
}

// A row's label, so that a figure says what it went over.
inline const char* benchCloudTransport() { return benchCloudOptions().tls ? "TLS" : "plain HTTP"; }

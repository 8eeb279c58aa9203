vpn_bench(bench_datachannel SOURCES datachannel_throughput.cc DEPS vpn_datachannel PkgConfig::SODIUM)

vpn_bench(bench_handshake SOURCES handshake_packet.cc DEPS vpn_handshake PkgConfig::SODIUM)

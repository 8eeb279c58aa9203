vpn_bench(transport_bench SOURCES transport_bench.cc DEPS vpn_transport)

vpn_bench(transport_bench SOURCES transport_bench.cc DEPS vpn_transport)
vpn_bench(transport_batch_bench SOURCES transport_batch_bench.cc DEPS vpn_transport)

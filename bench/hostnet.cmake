vpn_bench(tun_offload_bench SOURCES tun_offload_bench.cc DEPS vpn_hostnet)

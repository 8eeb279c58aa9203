vpn_bench(lists_bench SOURCES lists_decide.cc lists_snoop.cc DEPS vpn_lists)

vpn_bench(lists_bench SOURCES lists_decide.cc lists_snoop.cc lists_journal.cc DEPS vpn_lists)

vpn_fuzz(dns_snoop_packet SOURCES dns_snoop_packet.cc DEPS vpn_lists)
vpn_fuzz(dns_parse_answers SOURCES dns_parse_answers.cc DEPS vpn_lists)
vpn_fuzz(lists_parse_text SOURCES lists_parse_text.cc DEPS vpn_lists)
vpn_fuzz(route_parse_prefix SOURCES route_parse_prefix.cc DEPS vpn_lists)

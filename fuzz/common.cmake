vpn_fuzz(status_parse SOURCES status_parse.cc DEPS vpn_common)

vpn_fuzz(hostnet_args SOURCES hostnet_args.cc DEPS vpn_hostnet)
vpn_fuzz(hostnet_tun_split SOURCES hostnet_tun_split.cc DEPS vpn_hostnet)
vpn_fuzz(resolv_backup_parse SOURCES resolv_backup_parse.cc DEPS vpn_hostnet)

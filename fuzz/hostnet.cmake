vpn_fuzz(hostnet_args SOURCES hostnet_args.cc DEPS vpn_hostnet)

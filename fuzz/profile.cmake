vpn_fuzz(conf_get_value SOURCES conf_get_value.cc DEPS vpn_profile)
vpn_fuzz(archive_normalize_path SOURCES archive_normalize_path.cc DEPS vpn_profile)
vpn_fuzz(archive_read_members SOURCES archive_read_members.cc DEPS vpn_profile)
vpn_fuzz(profile_keys SOURCES profile_keys.cc DEPS vpn_profile)

# The unit-test modules built for Windows and run under Wine ("|"-separated file names
# without .cpp). Left out: modules about POSIX processes, signals, FIFOs and socket details
# (app, process, net, server, server_hostile, server_load, store, store_faults, state_api,
# settings_api).
set(SLM_WINDOWS_UNIT_TESTS "assets_test|base_test|config_test|download_test|download_faults_test|github_test|logx_test|manager_test|manager_faults_test|pickdir_test|server_download_test|settings_test|translate_test|translate_api_test|tray_test|window_test")

# The unit-test modules built for Windows and run under Wine ("|"-separated file names
# without .cpp).
set(SLM_WINDOWS_UNIT_TESTS "assets_test|base_test|config_test|github_test|logx_test|settings_test|translate_test|pickdir_test|window_test")

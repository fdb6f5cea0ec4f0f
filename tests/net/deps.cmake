set(extra_deps ferrow_test_support ferrow_hub)

set(extra_deps ferrow_base)

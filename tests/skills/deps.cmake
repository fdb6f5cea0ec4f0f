set(extra_deps ferrow_overlay ferrow_base)

set(extra_deps ferrow_hub ferrow_base)

set(extra_deps ferrow_hub ferrow_sandbox ferrow_base)

set(extra_deps ferrow_hub)

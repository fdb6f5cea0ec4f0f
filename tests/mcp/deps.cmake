set(extra_deps ferrow_skills)

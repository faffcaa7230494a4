// PLACEHOLDER until the simulator lands: replaced by its owner.

// Placeholder until the window's worker bridge lands.

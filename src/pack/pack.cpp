// Placeholder until the release tool's commands land.

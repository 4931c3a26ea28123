// Heading ids of settings sections that other screens open the settings at.
// A module of its own, so the reader can name one without loading the screen.

// Where AI features are given their models: an AI error naming a missing
// assignment leads here.
export const AI_ASSIGN_SECTION = 'settings-ai-assign';

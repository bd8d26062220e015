#pragma once
// The flow diagnostic level: routine lines go out at level 7, or at level 6
// while "Flowdex.debug" is non-zero. The key is read when a line may be
// written; callers build the text only when the level is admitted.

int flowDiagnosticLevel();
bool flowDiagnosticOn();

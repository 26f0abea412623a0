"""The parts of scripts/plot, the figures and report of a sweep results file
(the program's own help, in scripts/plot, says what it draws)."""

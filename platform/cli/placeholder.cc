// placeholder; replaced by the unit's sources.

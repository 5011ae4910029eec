"""vantrosk: level-flight detection on aircraft altitude traces."""

"""The names of the output formats, apart from their writers: the command's options name them
without importing the writers."""

FORMAT_NAMES = ("jsonl", "csv", "parquet")

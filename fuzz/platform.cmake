# The platform layer: the JSON reader of run records and the number reader.
zivida_fuzz(platform_json zivida_platform)

# Output path to zivida-tsrecv against plain TCP on loopback.
zivida_bench(transfer zivida_output zivida_transfer)

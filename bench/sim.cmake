zivida_bench(sim zivida_sim zivida_device)

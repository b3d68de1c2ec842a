// Runs an exported model with ONNX Runtime, for checking exports against torch and timing them.
//   ort_run MODEL INPUT.f32 OUTPUT.f32 N C H W [THREADS] [REPEATS]
// INPUT.f32 holds N*C*H*W little-endian floats; the first output is written as raw floats and its
// shape printed. With REPEATS > 0 the run is repeated and the mean milliseconds per run printed.
#include <onnxruntime_cxx_api.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 8) {
        std::cerr << "usage: ort_run MODEL INPUT.f32 OUTPUT.f32 N C H W [THREADS] [REPEATS]\n";
        return 2;
    }
    const int64_t n = std::atoll(argv[4]), c = std::atoll(argv[5]), h = std::atoll(argv[6]), w = std::atoll(argv[7]);
    const int threads = argc > 8 ? std::atoi(argv[8]) : 1;
    const int repeats = argc > 9 ? std::atoi(argv[9]) : 0;
    std::vector<float> input(static_cast<size_t>(n * c * h * w));
    {
        std::ifstream f(argv[2], std::ios::binary);
        f.read(reinterpret_cast<char*>(input.data()), static_cast<std::streamsize>(input.size() * sizeof(float)));
        if (!f) {
            std::cerr << "short input file\n";
            return 1;
        }
    }
    Ort::Env env(ORT_LOGGING_LEVEL_ERROR, "ort_run");
    Ort::SessionOptions opts;
    opts.SetIntraOpNumThreads(threads);
    opts.SetInterOpNumThreads(1);
    opts.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    Ort::Session session(env, argv[1], opts);
    Ort::AllocatorWithDefaultOptions alloc;
    auto in_name = session.GetInputNameAllocated(0, alloc);
    auto out_name = session.GetOutputNameAllocated(0, alloc);
    const char* in_names[] = {in_name.get()};
    const char* out_names[] = {out_name.get()};
    std::vector<int64_t> shape{n, c, h, w};
    auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    Ort::Value tensor = Ort::Value::CreateTensor<float>(mem, input.data(), input.size(), shape.data(), shape.size());
    auto out = session.Run(Ort::RunOptions{nullptr}, in_names, &tensor, 1, out_names, 1);
    auto info = out[0].GetTensorTypeAndShapeInfo();
    auto oshape = info.GetShape();
    std::cout << "output " << out_name.get() << " shape";
    for (auto d : oshape) std::cout << " " << d;
    std::cout << "\n";
    const float* data = out[0].GetTensorData<float>();
    std::ofstream of(argv[3], std::ios::binary);
    of.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(info.GetElementCount() * sizeof(float)));
    if (repeats > 0) {
        for (int i = 0; i < 3; ++i) session.Run(Ort::RunOptions{nullptr}, in_names, &tensor, 1, out_names, 1);
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < repeats; ++i) session.Run(Ort::RunOptions{nullptr}, in_names, &tensor, 1, out_names, 1);
        auto t1 = std::chrono::steady_clock::now();
        std::cout << "ms_per_run " << std::chrono::duration<double, std::milli>(t1 - t0).count() / repeats << " threads " << threads << "\n";
    }
    return 0;
}

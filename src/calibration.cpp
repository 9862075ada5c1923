/*
 * Averages dark and white references by band and column, reading each one in cache-sized blocks of
 * lines and summing in float. The dark means and the white-minus-dark spans form a Calibration,
 * which calibrateLines applies line by line through calibrateRun. calibrationOf can run the white
 * pass on a second thread while this one takes the dark.
 */
#include "calibration.h"

#include <algorithm>
#include <future>

#include "line_source.h"

namespace {

// Lines of a reference read at a time: a block that stays in a core's cache.
size_t referenceBlockLines(const LineSource& reference) {
    constexpr size_t blockBytes = size_t{512} << 10;
    // 512 KiB over the line size: 1000 samples per line (4000 bytes) gives 131 lines, never fewer
    // than 1 or than the source's minimum block.
    return std::max({size_t{1}, blockBytes / (reference.lineSamples() * sizeof(float)),
                     reference.minimumBlockLines()});
}

}  // namespace

void addLines(std::vector<float>& sums, const float* lines, size_t lineCount) {
    const size_t n = sums.size();
    for (size_t y = 0; y < lineCount; ++y) {
        const float* line = lines + y * n;
        for (size_t i = 0; i < n; ++i) sums[i] += line[i];
    }
}

std::vector<float> referenceMeans(const LineSource& reference) {
    const size_t n = reference.lineSamples();
    const size_t height = reference.height();
    // Capped at the height so that a short reference allocates no more lines than it has.
    const size_t blockLines = std::min(referenceBlockLines(reference), height);
    std::vector<float> sums(n, 0.0f);
    std::vector<float> block(blockLines * n);
    std::vector<unsigned char> scratch;
    for (size_t first = 0; first < height; first += blockLines) {
        const size_t count = std::min(blockLines, height - first);
        reference.readLines(first, count,
                            interleavedView(block.data(), reference.bands(), reference.width()),
                            scratch);
        // Only the lines just read are added, since the last block may be partial.
        addLines(sums, block.data(), count);
    }
    for (float& sum : sums) sum /= static_cast<float>(height);
    return sums;
}

Calibration calibrationFromMeans(std::vector<float> darkMeans,
                                 const std::vector<float>& whiteMeans) {
    Calibration c{std::move(darkMeans), whiteMeans};
    // The index runs over c.dark, not darkMeans, which has been moved from. A dark mean of 100 and
    // a white mean of 900 give a span of 800.
    for (size_t i = 0; i < c.range.size(); ++i) c.range[i] = whiteMeans[i] - c.dark[i];
    return c;
}

Calibration calibrationOf(const LineSource& dark, const LineSource& white) {
    // Each mean is a pass over its own file: the white one on a thread of its own, unless
    // the files are smaller than a thread is worth.
    constexpr size_t sideBySideBytes = size_t{4} << 20;
    // Two references of 1 MiB each, for example, are both averaged on this thread.
    if (dark.byteSize() + white.byteSize() < sideBySideBytes) {
        std::vector<float> darkMeans = referenceMeans(dark);
        return calibrationFromMeans(std::move(darkMeans), referenceMeans(white));
    }
    std::future<std::vector<float>> whiteMeans =
        std::async(std::launch::async, [&] { return referenceMeans(white); });
    // The dark pass runs first. If it throws, the future from std::async waits for the white pass
    // as it is destroyed, so the white pass never outlives the references it captured by
    // reference.
    std::vector<float> darkMeans = referenceMeans(dark);
    return calibrationFromMeans(std::move(darkMeans), whiteMeans.get());
}

void calibrateLines(float* lines, size_t lineCount, const Calibration& calibration) {
    const size_t n = calibration.dark.size();
    for (size_t y = 0; y < lineCount; ++y) calibrateRun(lines + y * n, 0, n, calibration);
}

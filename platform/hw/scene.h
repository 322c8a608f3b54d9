// The scene the image sensors look at: an image file (PNG or binary PGM, grey or
// colour) or a folder of them, and how a sensor turns it into a frame.
//
// How it works. The scene is centred on the sensor's pixel array: a smaller image is
// surrounded by its own border grey (the mean of its outermost pixels), a larger one is
// cropped. A frame is the array, rotated 180 degrees when the sensor reads out
// inverted, cut to the window, binned 2x2 when asked, blurred by the focus error
// between the lens and the scene's distance, scaled by exposure x gain x (ambient +
// integrated LED light), saturated at 255, with a little noise, and mosaicked (RGGB,
// with the white-balance gains) for the colour sensor. At 10 ms, unity gain, ambient 1
// and no LED light a pixel has the scene's own value. A folder shows its images (in
// name order) in turn, one per frame. The distance is taken from a side file holding
// the millimetres ("label.png.distance" beside "label.png"), else from the file name
// ("..._250mm.png"); without one the scene is always in focus. So is every scene when
// the board has no liquid lens (the sensor asks for focus 0).
//
// The blur of a scene with a distance is Gaussian, its standard deviation in sensor
// pixels sqrt(0.8^2 + (25 e)^2) with e = |focus - distance| / distance, at most 8: the
// lens's own blur at best focus, then growing with the focus error.
//
// The scene is changed from tests, the target shell and the reader's --scene option;
// the calls take the board lock and may come from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// Loads an image or a folder of images as the scene. Returns 0, or -1 when nothing could
// be loaded (the old scene stays).
int hwSceneSet(const char* path);
// The reader's start: loads --scene, else <state>/scene, which a first start fills with
// the generated default symbols. Returns 0, or -1 when nothing could be loaded.
int hwSceneStart();
// Shell forms: hwScene "path", hwSceneFlat grey, hwSceneAmbient percent.
int hwScene(const char* path);
int hwSceneFlat(int grey);
int hwSceneAmbient(int percent);
// A flat grey scene (the state before any image is loaded, default 64).
void hwSceneSetFlat(uint8_t grey);
// An in-memory grey (channels 1) or RGB (channels 3) image as the scene.
void hwSceneSetImage(const uint8_t* pixels, unsigned width, unsigned height, unsigned channels,
                     double distanceMm = 0);
// Ambient light (default 1) and noise amplitude in grey levels (default 1; 0 makes
// frames exact).
void hwSceneSetAmbient(double ambient);
void hwSceneSetNoise(double levels);
// How many images the scene holds (1 for a file or a flat scene).
unsigned hwSceneImages();

namespace hw {

// One frame as a sensor asks for it.
struct SceneShot {
    unsigned arrayCols = 0, arrayRows = 0;    // the sensor's pixel array
    unsigned x = 0, y = 0, cols = 0, rows = 0; // window in array coordinates, before binning
    unsigned bin = 1;                         // 1, or 2 for 2x2 binning
    bool flip = false;                        // read out rotated 180 degrees
    bool bayer = false;                       // RGGB mosaic from the colour image
    unsigned bayerX = 0, bayerY = 0;          // mosaic phase: 1 moves red one column / row on
    double wbRed = 1, wbGreen = 1, wbBlue = 1;
    double exposureUs = 10000, gain = 1;
    uint64_t exposureStartNs = 0, exposureEndNs = 0;   // the LED light is averaged over this
    double focusMm = 0;                        // where the lens focuses; 0 = on the scene
};

constexpr double kSceneBlurSharp = 0.8;      // sensor pixels at best focus
constexpr double kSceneBlurPerError = 25.0;  // pixels per unit of relative focus error
constexpr double kSceneBlurMax = 8.0;
// The blur of a scene at distanceMm seen with the lens focused on focusMm (0 when
// either is 0: no blur).
double sceneBlurSigma(double focusMm, double distanceMm);

// Renders the frame: (cols / bin) x (rows / bin) bytes into `out` (which holds at least
// that). Returns the mean grey level of the frame, 0..255. Steps a folder scene on.
double sceneRender(const SceneShot& shot, uint8_t* out);

// sceneRender in two steps, for a frame drawn on a thread of its own: scenePlan takes
// under the board lock what the frame needs from the scene (its image, the folder step,
// the light over its exposure, its noise); sceneDraw then draws it without the lock,
// from any thread, and returns its mean grey level.
class ScenePlan {
public:
    ScenePlan();
    ~ScenePlan();
    ScenePlan(const ScenePlan&);
    ScenePlan& operator=(const ScenePlan&);
    struct Data;

private:
    friend ScenePlan scenePlan(const SceneShot& shot);
    friend double sceneDraw(const ScenePlan& plan, uint8_t* out);
    std::shared_ptr<const Data> d_;
};
ScenePlan scenePlan(const SceneShot& shot);
double sceneDraw(const ScenePlan& plan, uint8_t* out);

}  // namespace hw

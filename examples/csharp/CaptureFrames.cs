// Lists the displays and captures frames of one through libOrvantaCapture with
// P/Invoke, prints how many came and the pixel at a given place of the last one.
//
//   mono CaptureFrames.exe [DISPLAY_ID [FRAMES [X Y]]]
//
// Frames come when the picture changes: the first one at once (it is the
// screen), then none while the screen stands still. The capture ends after
// FRAMES frames (default 5) or once no frame has come for a second; it waits
// up to 10 s for the first. It fails only when no frame came at all.
//
// Mono finds the library by the dllmap in CaptureFrames.exe.config (the
// runtime's file name, libOrvantaCapture.so.1) on the loader's usual paths
// and LD_LIBRARY_PATH.
using System;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;

// OVC_DisplayInfo, field for field: six ints, then the name's 256 bytes.
[StructLayout(LayoutKind.Sequential)]
struct DisplayInfo
{
    public int displayID;  // what OVC_StartCapture takes
    public int x, y, width, height;
    public int isPrimary;
    [MarshalAs(UnmanagedType.ByValArray, SizeConst = 256)]
    public byte[] name;  // NUL-terminated UTF-8

    public string Name
    {
        get
        {
            int length = Array.IndexOf(name, (byte)0);
            return Encoding.UTF8.GetString(name, 0, length < 0 ? name.Length : length);
        }
    }
}

static class OrvantaCapture
{
    const string Library = "OrvantaCapture";

    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    public delegate void FrameCallback(int width, int height, IntPtr baseAddress, int bytesPerRow,
                                       IntPtr userData);

    // C's bool is one byte; the default marshalling of bool is the four-byte BOOL of Win32.
    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    [return: MarshalAs(UnmanagedType.I1)]
    public static extern bool OVC_StartCapture(int displayID, int targetMaxWidth, int targetMaxHeight,
                                               int fps, FrameCallback callback, IntPtr userData);

    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    public static extern void OVC_StopCapture();

    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    [return: MarshalAs(UnmanagedType.I1)]
    public static extern bool OVC_IsCapturing();

    // An IntPtr, not a string: the marshaller would free the block with the wrong allocator.
    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    static extern IntPtr OVC_GetLastError();

    public const int DisplaysGranted = 1;  // OVC_DISPLAYS_GRANTED

    // Since 1.1. The array is copied in and out; errorText gets the reason of a -1.
    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    public static extern int OVC_ListDisplays([In, Out] DisplayInfo[] displays, int capacity,
                                              out int listKind, byte[] errorText,
                                              int errorTextSize);

    [DllImport("libc", CallingConvention = CallingConvention.Cdecl)]
    static extern void free(IntPtr block);

    public static string LastError()
    {
        IntPtr text = OVC_GetLastError();
        if (text == IntPtr.Zero) return "(out of memory reading the last error)";
        try
        {
            return Marshal.PtrToStringAnsi(text);  // UTF-8 on Mono for Linux
        }
        finally
        {
            free(text);
        }
    }
}

static class CaptureFrames
{
    static readonly object Changed = new object();
    static int wanted;
    static int count;
    static bool closed;
    static int lastWidth, lastHeight;
    static byte[] lastFrame = new byte[0];  // packed BGRA rows

    // A static field keeps the delegate, and so the native thunk the library
    // calls, alive for the whole process: one callback may still come after
    // OVC_StopCapture returns.
    static readonly OrvantaCapture.FrameCallback Callback = OnFrame;

    // On the library's delivery thread; the pixels are valid only until it returns.
    static void OnFrame(int width, int height, IntPtr baseAddress, int bytesPerRow, IntPtr userData)
    {
        lock (Changed)
        {
            if (closed || count >= wanted) return;
            int rowBytes = width * 4;
            if (lastFrame.Length != rowBytes * height) lastFrame = new byte[rowBytes * height];
            for (int y = 0; y < height; y++)
                Marshal.Copy(baseAddress + y * bytesPerRow, lastFrame, y * rowBytes, rowBytes);
            lastWidth = width;
            lastHeight = height;
            count++;
            Monitor.PulseAll(Changed);
        }
    }

    static void PrintDisplays()
    {
        var error = new byte[256];
        int kind;
        int count = OrvantaCapture.OVC_ListDisplays(null, 0, out kind, error, error.Length);
        var displays = new DisplayInfo[Math.Max(count, 0)];
        if (count > 0)
            count = Math.Min(OrvantaCapture.OVC_ListDisplays(displays, displays.Length, out kind,
                                                             error, error.Length),
                             displays.Length);
        if (count < 0)
        {
            int length = Array.IndexOf(error, (byte)0);
            Console.WriteLine("displays: cannot list them: {0}",
                              Encoding.UTF8.GetString(error, 0, length < 0 ? error.Length : length));
            return;
        }
        if (count == 0 && kind == OrvantaCapture.DisplaysGranted)
            Console.WriteLine("displays: chosen in the desktop's sharing dialog when the capture starts");
        for (int i = 0; i < count; i++)
        {
            DisplayInfo d = displays[i];
            Console.WriteLine("display {0}: {1} {2}x{3}{4:+0;-0}{5:+0;-0}{6}", d.displayID,
                              d.Name.Length > 0 ? d.Name : "-", d.width, d.height, d.x, d.y,
                              d.isPrimary != 0 ? " primary" : "");
        }
    }

    // A whole number from 0 to max, in decimal digits only.
    static bool ParseCount(string text, int max, out int value)
    {
        return int.TryParse(text, System.Globalization.NumberStyles.None,
                            System.Globalization.CultureInfo.InvariantCulture, out value)
            && value <= max;
    }

    static int Main(string[] args)
    {
        int displayID = 0, x = 0, y = 0;
        wanted = 5;
        bool argsOk = (args.Length <= 2 || args.Length == 4)
            && (args.Length < 1 || ParseCount(args[0], int.MaxValue, out displayID))
            && (args.Length < 2 || ParseCount(args[1], 1000000, out wanted))
            && (args.Length < 4 || (ParseCount(args[2], 65535, out x)
                                    && ParseCount(args[3], 65535, out y)));
        if (!argsOk)
        {
            Console.Error.WriteLine("Usage: mono CaptureFrames.exe [DISPLAY_ID [FRAMES [X Y]]]");
            return 2;
        }

        PrintDisplays();
        OrvantaCapture.OVC_StartCapture(displayID, 0, 0, 30, Callback, IntPtr.Zero);
        DateTime deadline = DateTime.UtcNow.AddSeconds(10);
        bool still = false;
        lock (Changed)
        {
            // Starting is asynchronous: a failed start shows as "not capturing" any time later.
            int seen = 0;
            while (count < wanted && OrvantaCapture.OVC_IsCapturing())
            {
                if (count > seen)
                {
                    seen = count;  // each frame gives the next one a second
                    deadline = DateTime.UtcNow.AddSeconds(1);
                }
                if (DateTime.UtcNow >= deadline)
                {
                    still = seen > 0;
                    break;
                }
                Monitor.Wait(Changed, 100);
            }
        }
        string error = OrvantaCapture.LastError();
        OrvantaCapture.OVC_StopCapture();
        lock (Changed)
        {
            closed = true;
        }

        if (count == 0)
        {
            Console.Error.WriteLine("CaptureFrames: {0} of {1} frames came: {2}", count, wanted,
                                    error.Length > 0 ? error : "no error text");
            return 1;
        }
        if (still)
            Console.WriteLine("the screen stood still for 1 s: {0} of {1} frames came (frames come " +
                              "when the picture changes)", count, wanted);
        Console.WriteLine("{0} frame{1} of {2}x{3}", count, count == 1 ? "" : "s", lastWidth,
                          lastHeight);
        if (x >= lastWidth || y >= lastHeight)
        {
            Console.Error.WriteLine("CaptureFrames: {0},{1} lies outside the frame", x, y);
            return 1;
        }
        int at = (y * lastWidth + x) * 4;
        Console.WriteLine("pixel {0},{1}: {2:x2}{3:x2}{4:x2}{5:x2}", x, y, lastFrame[at + 2],
                          lastFrame[at + 1], lastFrame[at], lastFrame[at + 3]);
        GC.KeepAlive(Callback);
        return 0;
    }
}

// Captures frames of one display through libOrvantaCapture with P/Invoke,
// prints how many came and the pixel at a given place of the last one.
//
//   mono CaptureFrames.exe [DISPLAY_ID [FRAMES [X Y]]]
//
// Mono finds the library by the dllmap in CaptureFrames.exe.config (the
// runtime's file name, libOrvantaCapture.so.1) on the loader's usual paths
// and LD_LIBRARY_PATH.
using System;
using System.Runtime.InteropServices;
using System.Threading;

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

    static int Main(string[] args)
    {
        int displayID = args.Length > 0 ? int.Parse(args[0]) : 0;
        wanted = args.Length > 1 ? int.Parse(args[1]) : 5;
        int x = args.Length > 3 ? int.Parse(args[2]) : 0;
        int y = args.Length > 3 ? int.Parse(args[3]) : 0;

        OrvantaCapture.OVC_StartCapture(displayID, 0, 0, 30, Callback, IntPtr.Zero);
        DateTime deadline = DateTime.UtcNow.AddSeconds(10);
        lock (Changed)
        {
            // Starting is asynchronous: a failed start shows as "not capturing" any time later.
            while (count < wanted && OrvantaCapture.OVC_IsCapturing() && DateTime.UtcNow < deadline)
                Monitor.Wait(Changed, 100);
        }
        string error = OrvantaCapture.LastError();
        OrvantaCapture.OVC_StopCapture();
        lock (Changed)
        {
            closed = true;
        }

        if (count < wanted)
        {
            Console.Error.WriteLine("CaptureFrames: {0} of {1} frames came: {2}", count, wanted,
                                    error.Length > 0 ? error : "no error text");
            return 1;
        }
        Console.WriteLine("{0} frames of {1}x{2}", count, lastWidth, lastHeight);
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

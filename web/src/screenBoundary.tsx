// Each screen of the main window renders inside a boundary of its own: a
// fault while drawing one screen shows that screen's fault page, with a way
// to try again and a way Home, instead of leaving the whole window blank.
import { Component, type ErrorInfo, type ReactNode } from "react";
import { errorText } from "./runtime";
import { Button } from "./ui";

interface Props {
  /** The screen's name, for the log line. */
  screen: string;
  /** Leaves the screen for Home; absent where Home is not a way out (Home itself, sign-in, the setup). */
  onHome?: () => void;
  children: ReactNode;
}

interface State {
  failed: boolean;
  error: unknown;
}

export class ScreenBoundary extends Component<Props, State> {
  state: State = { failed: false, error: null };

  static getDerivedStateFromError(error: unknown): State {
    return { failed: true, error };
  }

  componentDidCatch(error: unknown, info: ErrorInfo) {
    console.error(`[window] the ${this.props.screen} screen failed to draw: ${errorText(error)}`, info.componentStack);
  }

  render() {
    if (!this.state.failed) return this.props.children;
    const { onHome } = this.props;
    return (
      <div className="screen-fault" role="alert">
        <h1 className="screen-fault-title">This screen ran into a problem.</h1>
        <p className="screen-fault-line">The rest of Tovira keeps working. Trying again often helps.</p>
        <p className="screen-fault-detail selectable">{errorText(this.state.error)}</p>
        <div className="screen-fault-actions">
          <Button variant="primary" onClick={() => this.setState({ failed: false, error: null })}>
            Try again
          </Button>
          {onHome && <Button onClick={onHome}>Back to Home</Button>}
        </div>
      </div>
    );
  }
}
